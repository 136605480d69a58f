// A user-interface client of the program on the npm "ws" client: connects to the loopback port,
// asks for the audio devices, prints every message, and leaves when the program says DISCONNECT.
// Usage: node ws_probe.js <port | host:port> <once|stay>
'use strict';
const WebSocket = require('ws');
const [, , port, mode] = process.argv;
// A bare port is on 127.0.0.1; "[::1]:<port>" names the IPv6 loopback the program may take.
const ws = new WebSocket(port.includes(':') ? `ws://${port}/` : `ws://127.0.0.1:${port}/`);
setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 120000);
ws.on('open', () => {
  console.log('OPEN');
  ws.send('REQ 1 AUDIOINFO');
});
ws.on('message', (data) => {
  const text = data.toString();
  console.log('MSG ' + text);
  if (mode === 'once' && text.startsWith('RES 1 ')) ws.close(1000, 'done');
  if (text === 'EVT DISCONNECT') ws.close(1000, 'closing');
});
ws.on('close', (code) => { console.log('CLOSE ' + code); process.exit(0); });
ws.on('error', (e) => { console.log('ERROR ' + e.message); process.exit(1); });
