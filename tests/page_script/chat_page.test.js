// The chat page's script under jsdom, with a stand-in for the web channel:
// a conversation whose texts, names, title and file names are hostile shows
// them as text; answers pair with their promises in any order; a page call
// of an unknown name does nothing; a failing answer asks for a reload.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

let JSDOM;
try {
  ({ JSDOM } = require('jsdom'));
} catch (e) {
  console.log('SKIP: jsdom is not installed (run npm ci in tests/page_script)');
  process.exit(77);
}

const pageDir = path.join(__dirname, '../../phone/hollin/desktop/app/webview/page');

function signal() {
  const handlers = [];
  return { connect: (f) => handlers.push(f), emit: (...a) => handlers.forEach((f) => f(...a)) };
}

function openPage() {
  const html = fs.readFileSync(path.join(pageDir, 'chat.html'), 'utf8').replace(/<script[^>]*><\/script>/g, '');
  const dom = new JSDOM(html, { runScripts: 'outside-only' });
  const w = dom.window;
  const posted = [];
  const bridge = { post: (m) => posted.push(JSON.parse(JSON.stringify(m))), pageCall: signal(), settled: signal() };
  w.qt = { webChannelTransport: {} };
  w.QWebChannel = function (transport, ready) { ready({ objects: { bridge } }); };
  w.eval(fs.readFileSync(path.join(pageDir, 'chat.js'), 'utf8'));
  w.document.dispatchEvent(new w.Event('DOMContentLoaded'));
  return { w, posted, bridge };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

async function answer(page, type, result) {
  for (let i = 0; i < 50; i++) {
    const m = page.posted.find((x) => x.type === type && !x.answered);
    if (m) {
      m.answered = true;
      page.bridge.settled.emit(m.promise_id, JSON.stringify(result), '');
      await tick();
      return m;
    }
    await tick();
  }
  throw new Error('no ' + type + ' was posted');
}

const hostile = [
  '<img src=x onerror="window.canary=1">',
  '</script><script>window.canary=2</script>',
  '\'); Quorvane.x=1; (\'',
  'left \u202Eright',
  'line\u2028next',
  'javascript:window.canary=3',
];

test('the page starts with init and shows hostile texts as text', async () => {
  const page = openPage();
  assert.deepStrictEqual(page.posted[0], { type: 'init' });
  page.bridge.pageCall.emit('selectChat', ['9']);
  await answer(page, 'IMDetail', { title: hostile[0], messages: { start: 0, count: hostile.length + 1 } });
  await answer(page, 'IMMembers', { results: [{ index: 0, name: 'Ada', flags: 8 }, { index: 1, name: hostile[1], flags: 0 }] });
  const results = hostile.map((text, i) => ({ index: i, origin: 1, type: 0, payload: { string: text } }));
  results.push({ index: hostile.length, origin: 1, type: 14, payload: { path: 'file:///store/a.png', metadata: { filename: hostile[2] } } });
  await answer(page, 'IMMessages', { results });
  const d = page.w.document;
  assert.strictEqual(d.getElementById('title').textContent, hostile[0]);
  assert.strictEqual(d.getElementById('members').textContent, 'Ada, ' + hostile[1]);
  const texts = Array.from(d.querySelectorAll('#messages .text')).map((e) => e.textContent);
  assert.deepStrictEqual(texts, hostile);
  assert.strictEqual(d.querySelector('#messages .attachment').textContent, hostile[2]);
  assert.strictEqual(d.querySelectorAll('img, script, b').length, 0);
  assert.strictEqual(d.querySelectorAll('#messages a').length, 0);
  assert.strictEqual(page.w.canary, undefined);
  assert.strictEqual(page.w.Quorvane.x, undefined);
  // Opening the attachment names it by its message.
  d.querySelector('#messages .attachment').dispatchEvent(new page.w.Event('click'));
  assert.deepStrictEqual(page.posted[page.posted.length - 1],
    { type: 'attachmentOpen', path: 'file:///store/a.png', message_index: hostile.length, convId: '9' });
});

test('answers pair by promise id, unknown calls do nothing and a failing answer asks for a reload', async () => {
  const page = openPage();
  page.bridge.pageCall.emit('eval', ['window.canary=1']);
  page.bridge.pageCall.emit('chatState', ['__proto__', 'x']);
  page.bridge.pageCall.emit('chatState', ['locale', 'fr-CA']);
  assert.strictEqual(page.w.canary, undefined);
  assert.strictEqual(page.w.Quorvane.chatState.locale, 'fr-CA');
  page.bridge.pageCall.emit('setBackground', ['file:///etc/passwd', 460, 468]);
  assert.strictEqual(page.w.document.body.style.backgroundImage, '');
  page.bridge.pageCall.emit('setBackground', ['qzchat://page/background-quorvane_grey.png', 460, 468]);
  assert.match(page.w.document.body.style.backgroundImage, /qzchat:\/\/page\/background-quorvane_grey\.png/);
  // A page whose promise handling throws reports it with the promise id.
  page.w.Quorvane.settlePromise = () => { throw new TypeError('boom'); };
  page.bridge.settled.emit('p77', '{}', '');
  assert.deepStrictEqual(page.posted[page.posted.length - 1], { type: 'reload', promise_id: 'p77', error: 'TypeError: boom' });
});
