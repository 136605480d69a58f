// A user-interface client on the npm "ws" client that plays a list of steps against the
// program's loopback port and prints every message it gets.
// Usage: node ws_steps.js <port | host:port> <step>...
//   "send:<text>"  sends the text
//   "wait:<text>"  waits for a message that starts with the text
// Exits 0 when every step was played, 2 when a wait did not end (generous limit), 1 on an error.
'use strict';
const WebSocket = require('ws');
const [, , port, ...steps] = process.argv;
// A bare port is on 127.0.0.1; "[::1]:<port>" names the IPv6 loopback the program may take.
const ws = new WebSocket(port.includes(':') ? `ws://${port}/` : `ws://127.0.0.1:${port}/`);
const seen = [];
let waiting = null;
setTimeout(() => { console.log('TIMEOUT waiting for ' + waiting); process.exit(2); }, 120000);

function next() {
  while (steps.length) {
    const step = steps[0];
    if (step.startsWith('send:')) {
      steps.shift();
      console.log('SEND ' + step.slice(5));
      ws.send(step.slice(5));
    } else if (step.startsWith('wait:')) {
      const want = step.slice(5);
      const at = seen.findIndex((text) => text.startsWith(want));
      if (at < 0) { waiting = want; return; }
      seen.splice(0, at + 1);  // later waits look only at later messages
      steps.shift();
    } else {
      console.log('BAD STEP ' + step);
      process.exit(1);
    }
  }
  ws.close(1000, 'done');
}

ws.on('open', () => { console.log('OPEN'); next(); });
ws.on('message', (data) => {
  const text = data.toString();
  console.log('MSG ' + text);
  seen.push(text);
  if (waiting !== null) { waiting = null; next(); }
});
ws.on('close', (code) => { console.log('CLOSE ' + code); process.exit(steps.length ? 1 : 0); });
ws.on('error', (e) => { console.log('ERROR ' + e.message); process.exit(1); });
