// A Node "ws" server that answers "REQ <id> <command> ..." with "RES <id> OK", for comparison.
// Usage: node node_echo_server.js <node_modules dir>; prints the port it listens on.
'use strict';
const path = require('path');
let WebSocket;
try {
  WebSocket = require(path.join(process.argv[2], 'ws'));
} catch (e) {
  WebSocket = require('/usr/share/nodejs/ws');
}
const server = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0 }, () => {
  console.log(server.address().port);
});
server.on('connection', (ws) => {
  ws.on('message', (data) => {
    const text = data.toString();
    const parts = text.split(' ');
    if (parts[0] === 'REQ') ws.send(`RES ${parts[1]} OK`);
  });
});
process.stdin.on('end', () => process.exit(0));  // ends with the benchmark
process.stdin.resume();
