// Runs JavaScript in the program's user-interface page through the web engine's DevTools
// endpoint and prints the result as JSON. Usage: node page_driver.js <devtools port> <expression>
'use strict';
const http = require('http');
const WebSocket = require('ws');
const [, , port, expression] = process.argv;
setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 30000);

http.get({ host: '127.0.0.1', port, path: '/json/list' }, (res) => {
  let body = '';
  res.on('data', (chunk) => { body += chunk; });
  res.on('end', () => {
    const target = JSON.parse(body).find((t) => t.type === 'page' && t.url.includes('index.html'));
    if (!target) { console.log('NOPAGE'); process.exit(3); }
    const ws = new WebSocket(target.webSocketDebuggerUrl);
    ws.on('open', () => {
      if (expression === '@crash') {
        // Kills the page's renderer process, as a renderer crash would.
        ws.send(JSON.stringify({ id: 1, method: 'Page.crash' }));
        setTimeout(() => { console.log('"crashed"'); process.exit(0); }, 500);
        return;
      }
      ws.send(JSON.stringify({
        id: 1, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true },
      }));
    });
    ws.on('message', (data) => {
      const reply = JSON.parse(data.toString());
      if (reply.id !== 1) return;
      if (reply.result && reply.result.exceptionDetails) { console.log('EXCEPTION ' + JSON.stringify(reply.result.exceptionDetails)); process.exit(4); }
      console.log(JSON.stringify(reply.result.result.value));
      process.exit(0);
    });
  });
}).on('error', (e) => { console.log('ERROR ' + e.message); process.exit(1); });
