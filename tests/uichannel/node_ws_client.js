// Drives the UI WebSocket server with the npm "ws" client: text, fragments, ping/pong, close codes,
// a 10 MB frame each way and the 1009 limit. Usage: node node_ws_client.js <port> <node_modules dir>
'use strict';
const path = require('path');
const [, , port, modules] = process.argv;
let WebSocket;
try {
  WebSocket = require(path.join(modules, 'ws'));
} catch (e) {
  WebSocket = require('/usr/share/nodejs/ws');  // the distribution's package
}
const url = `ws://127.0.0.1:${port}/`;
const results = [];
setTimeout(() => { console.log('TIMEOUT after', results.join(', ')); process.exit(2); }, 25000);

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}
function nextMessage(ws) {
  return new Promise((resolve) => ws.once('message', (data, isBinary) => resolve({ data, isBinary })));
}
function closed(ws) {
  return new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
}
function check(name, ok, detail) {
  if (!ok) { console.log(`FAIL ${name}: ${detail}`); process.exit(1); }
  results.push(name);
}

(async () => {
  const ws = await open();
  let reply = nextMessage(ws);
  ws.send('hello');
  let m = await reply;
  check('text', !m.isBinary && m.data.toString() === 'ECHO hello', m.data.toString());

  reply = nextMessage(ws);
  ws.send('héllo ', { fin: false });
  ws.send('wörld', { fin: true });
  m = await reply;
  check('fragments', m.data.toString() === 'ECHO héllo wörld', m.data.toString());

  const pong = new Promise((resolve) => ws.once('pong', resolve));
  ws.ping(Buffer.from('are you there'));
  check('ping/pong', (await pong).toString() === 'are you there', 'pong payload');

  reply = nextMessage(ws);
  ws.send(Buffer.alloc(10000000, 'a').toString());
  m = await reply;
  check('10 MB frame in', m.data.toString() === 'SIZE 10000000', m.data.toString());

  reply = nextMessage(ws);
  ws.send('BIG');
  m = await reply;
  check('10 MB frame out', m.data.length === 10000000 && m.data[9999999] === 0x62, `length ${m.data.length}`);

  const end = closed(ws);
  ws.close(4000, 'bye now');
  const c = await end;
  check('close code echoed', c.code === 4000 && c.reason === 'bye now', JSON.stringify(c));

  const big = await open();
  const bigEnd = closed(big);
  big.on('error', () => {});
  big.send(Buffer.alloc(10000001, 'a').toString());
  const c2 = await bigEnd;
  check('1009 above the limit', c2.code === 1009, JSON.stringify(c2));

  console.log('PASS ' + results.join(', '));
  process.exit(0);
})().catch((e) => { console.log('ERROR ' + e); process.exit(1); });
