// Runs JavaScript in the program's user-interface page through the web engine's DevTools
// endpoint and prints the result as JSON. Usage: node page_driver.js <devtools port> <expression>
// The expression "@crash" kills the page's renderer; "@screenshot:<file>" writes the page as a PNG;
// "@reload" loads the page again and prints what its console and the engine reported while it
// loaded (JSON array of {source, level, text}).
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
      if (expression === '@reload') {
        // Enabling the domains replays what the page reported before; only the reload counts.
        const entries = [];
        let enabled = 0;
        ws.on('message', (data) => {
          const m = JSON.parse(data.toString());
          if (m.id === 10 || m.id === 11) {
            if (++enabled < 2) return;
            entries.length = 0;
            ws.send(JSON.stringify({ id: 12, method: 'Page.reload', params: { ignoreCache: true } }));
            setTimeout(() => { console.log(JSON.stringify(entries)); process.exit(0); }, 4000);
          }
          if (m.method === 'Log.entryAdded') entries.push({ source: m.params.entry.source, level: m.params.entry.level, text: m.params.entry.text });
          if (m.method === 'Runtime.consoleAPICalled')
            entries.push({ source: 'console', level: m.params.type, text: m.params.args.map((a) => a.value).join(' ') });
          if (m.method === 'Runtime.exceptionThrown')
            entries.push({ source: 'exception', level: 'error', text: JSON.stringify(m.params.exceptionDetails) });
        });
        ws.send(JSON.stringify({ id: 10, method: 'Log.enable' }));
        ws.send(JSON.stringify({ id: 11, method: 'Runtime.enable' }));
        return;
      }
      if (expression.startsWith('@screenshot:')) {
        ws.send(JSON.stringify({ id: 2, method: 'Page.captureScreenshot', params: { format: 'png' } }));
        return;
      }
      ws.send(JSON.stringify({
        id: 1, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true },
      }));
    });
    ws.on('message', (data) => {
      const reply = JSON.parse(data.toString());
      if (reply.id === 2) {
        if (!reply.result || !reply.result.data) { console.log('ERROR no screenshot'); process.exit(5); }
        require('fs').writeFileSync(expression.slice('@screenshot:'.length), Buffer.from(reply.result.data, 'base64'));
        console.log('"saved"');
        process.exit(0);
      }
      if (reply.id !== 1) return;
      if (reply.result && reply.result.exceptionDetails) { console.log('EXCEPTION ' + JSON.stringify(reply.result.exceptionDetails)); process.exit(4); }
      console.log(JSON.stringify(reply.result.result.value));
      process.exit(0);
    });
  });
}).on('error', (e) => { console.log('ERROR ' + e.message); process.exit(1); });
