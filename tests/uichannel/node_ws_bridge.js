// A line-driven bridge between a test and the UI server, speaking through the npm "ws" client
// the way the user-interface page does. Commands on standard input, one per line:
//   OPEN <name>            opens a connection; prints "<name> OPEN"
//   SEND <name> <text>     sends one text message; the reply is the next "<name> RES ..." line
//   JSON <name> <text>     as SEND, and the reply's payload goes through JSON.parse: prints
//                          "<name> JSON <re-serialised value>" or "<name> BADJSON <error>"
//   CLOSE <name>           closes it; prints "<name> CLOSED"
// Every message that arrives is printed: responses as "<name> RES ...", events as
// "EVT <name> <text after 'EVT '>". Usage: node node_ws_bridge.js <port> <node_modules dir>
'use strict';
const path = require('path');
const readline = require('readline');
const [, , port, modules] = process.argv;
const WebSocket = require(path.join(modules, 'ws'));

const sockets = new Map();
const wantJson = new Map();  // name -> true while a JSON reply is awaited
const out = (line) => process.stdout.write(line + '\n');

function open(name) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
  sockets.set(name, ws);
  ws.on('open', () => out(`${name} OPEN`));
  ws.on('error', (e) => out(`${name} ERROR ${e.message}`));
  ws.on('close', () => out(`${name} CLOSED`));
  ws.on('message', (data) => {
    const text = data.toString();
    if (text.startsWith('EVT ')) {
      out(`EVT ${name} ${text.slice(4)}`);
      return;
    }
    if (wantJson.get(name)) {
      wantJson.set(name, false);
      const payload = text.replace(/^RES \S+ OK /, '');
      try {
        out(`${name} JSON ${JSON.stringify(JSON.parse(payload))}`);
      } catch (e) {
        out(`${name} BADJSON ${e.message}: ${text.slice(0, 200)}`);
      }
      return;
    }
    out(`${name} ${text.replace(/\n/g, '\\n')}`);
  });
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [verb, name] = line.split(' ', 2);
  const rest = line.slice(verb.length + 1 + (name || '').length + 1);
  if (verb === 'OPEN') open(name);
  else if (verb === 'SEND' || verb === 'JSON') {
    if (verb === 'JSON') wantJson.set(name, true);
    sockets.get(name).send(rest);
  } else if (verb === 'CLOSE') sockets.get(name).close(1000, 'bye');
  else out(`UNKNOWN ${line}`);
}).on('close', () => process.exit(0));
