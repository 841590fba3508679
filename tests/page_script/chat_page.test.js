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

// The page keeps a timer for midnight: every window is closed at the end.
const windows = [];
test.after(() => windows.forEach((w) => w.close()));

function openPage() {
  const html = fs.readFileSync(path.join(pageDir, 'chat.html'), 'utf8').replace(/<script[^>]*><\/script>/g, '');
  const dom = new JSDOM(html, { runScripts: 'outside-only' });
  const w = dom.window;
  windows.push(w);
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

// Bidirectional controls would make "invoice\u202efdp.exe" read as a PDF:
// in texts and file names each shows as its code point in an isolate that
// ends its effect, the text itself as it was sent; names and the title
// lose them and are isolated from their neighbours.
test('bidirectional controls show as marks and names are isolated', async () => {
  const page = openPage();
  page.bridge.pageCall.emit('selectChat', ['9']);
  const rtlName = '\u202eEve', file = 'invoice\u202efdp.exe', text = 'see \u202etxt.exe then words';
  await answer(page, 'IMDetail', { title: 'Room \u2067x', messages: { start: 0, count: 3 } });
  await answer(page, 'IMMembers', { results: [{ index: 0, name: 'Ada', flags: 8 }, { index: 1, name: rtlName, flags: 0 }] });
  await answer(page, 'IMMessages', { results: [
    { index: 0, origin: 1, type: 0, payload: { string: text } },
    { index: 1, origin: 1, type: 14, payload: { path: 'file:///store/invoice.exe', metadata: { filename: file, mimetype: 'application/pdf' } } },
    { index: 2, origin: 1, type: 0, payload: { string: 'plain \u200f\u2066 and https://example.org/\u202e' } },
  ] });
  const d = page.w.document;
  const shown = (e) => Array.from(e.childNodes, (n) => (n.nodeType === 3 ? n.textContent : '<' + n.dataset.code + '>')).join('');
  const [first, third] = d.querySelectorAll('#messages .text');
  assert.strictEqual(first.textContent, text);
  assert.strictEqual(shown(first), 'see <U+202E>txt.exe then words');
  const attachment = d.querySelector('#messages .attachment');
  assert.strictEqual(attachment.textContent, file);
  assert.strictEqual(shown(attachment), 'invoice<U+202E>fdp.exe');
  // Marks only outside links; a link's own text is its address.
  assert.deepStrictEqual(Array.from(third.querySelectorAll('.bidi'), (e) => e.dataset.code), ['U+200F', 'U+2066']);
  assert.strictEqual(third.querySelector('a').textContent, 'https://example.org/\u202e');
  for (const e of d.querySelectorAll('#messages .text, #messages .sender, #messages .attachment, #title')) {
    assert.strictEqual(e.dir, 'auto', e.className || e.id);
  }
  // Names and the title lose their controls.
  assert.deepStrictEqual(Array.from(d.querySelectorAll('#members bdi'), (e) => e.textContent), ['Ada', 'Eve']);
  assert.strictEqual(d.getElementById('members').textContent, 'Ada, Eve');
  assert.strictEqual(d.querySelector('#messages .sender').textContent, 'Eve');
  assert.strictEqual(d.getElementById('title').textContent, 'Room x');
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

// Answers every request of that type posted so far with what f makes of it.
async function answerAll(page, type, f) {
  await tick();
  let n = 0;
  for (const m of page.posted.filter((x) => x.type === type && !x.answered)) {
    m.answered = true;
    page.bridge.settled.emit(m.promise_id, JSON.stringify(f(m)), '');
    n++;
    await tick();
  }
  return n;
}

const texts = (page) => Array.from(page.w.document.querySelectorAll('#messages .text')).map((e) => e.textContent);
const scrollUp = async (page) => {
  page.w.document.getElementById('messages').dispatchEvent(new page.w.Event('scroll'));
  for (let i = 0; i < 5; i++) await tick();
};

test('scrolling up shows the held pages first, then asks the core for older ones once', async () => {
  const page = openPage();
  let held = { start: 60, count: 61 };
  const core = (m) => ({ results: Array.from({ length: m.count }, (_, i) => ({ index: m.start + i, origin: 0, type: 0, payload: { string: 'm' + (m.start + i) } })) });
  const serve = async () => {
    for (let i = 0; i < 6; i++) {
      await answerAll(page, 'IMDetail', () => ({ title: 'T', change_seq: 1, messages: held }));
      await answerAll(page, 'IMMembers', () => ({ results: [] }));
      await answerAll(page, 'IMMessages', core);
    }
  };
  page.bridge.pageCall.emit('updateState', [1, [{ id: '9', change_seq: 1 }]]);
  page.bridge.pageCall.emit('selectChat', ['9']);
  await serve();
  assert.strictEqual(texts(page).length, 50);
  assert.strictEqual(texts(page)[0], 'm71');
  // The eleven the core holds above, asked for by range.
  await scrollUp(page);
  await serve();
  assert.strictEqual(texts(page)[0], 'm60');
  assert.strictEqual(texts(page).length, 61);
  // Nothing more held: the core is asked once, however often the reader scrolls.
  await scrollUp(page);
  await scrollUp(page);
  assert.deepStrictEqual(page.posted.filter((x) => x.type === 'IMMessagesOlder'), [{ type: 'IMMessagesOlder', convId: '9' }]);
  // The core's next state holds them: they join at the top, in order, once.
  held = { start: 0, count: 121 };
  page.bridge.pageCall.emit('updateState', [2, [{ id: '9', change_seq: 2 }]]);
  await serve();
  await scrollUp(page);
  await serve();
  const t = texts(page);
  assert.strictEqual(t.length, 121);
  assert.deepStrictEqual(t, Array.from({ length: 121 }, (_, i) => 'm' + i));
  // A newer message joins at the bottom.
  held = { start: 0, count: 122 };
  page.bridge.pageCall.emit('updateState', [3, [{ id: '9', change_seq: 3 }]]);
  await serve();
  assert.strictEqual(texts(page).length, 122);
  assert.strictEqual(texts(page)[121], 'm121');
});

test('avatars and pictures are drawn only through the page scheme, names only as text', async () => {
  const page = openPage();
  const d = page.w.document;
  page.bridge.pageCall.emit('selectChat', ['9']);
  await answer(page, 'IMDetail', { title: 'T', avatar: { type: 0, colour: 0xc62828, initials: 'TE', target_id: 'ImConvId-9' }, messages: { start: 1, count: 2 } });
  await answer(page, 'IMMembers', { results: [{ index: 1, name: 'Bob', flags: 4, avatar: { initials: 'B', colour: '#000; x', target_id: 'UID-1' } }] });
  await answer(page, 'IMMessages', { results: [
    { index: 1, origin: 1, type: 14, payload: { preview_path: 'file:///data/store/a b%41?.jpg', path: '', metadata: { mimetype: 'image/jpeg', filename: hostile[0] } } },
    { index: 2, origin: 1, type: 14, payload: { preview_path: '/data/store/x.pdf', metadata: { mimetype: 'application/pdf', filename: 'x.pdf' } } },
  ] });
  const pictures = d.querySelectorAll('#messages img.picture');
  assert.strictEqual(pictures.length, 1);
  assert.strictEqual(pictures[0].getAttribute('src'), 'qzchat://page/store?path=' + encodeURIComponent('/data/store/a b%41?.jpg'));
  assert.strictEqual(pictures[0].alt, hostile[0]);
  assert.strictEqual(d.getElementById('avatar').textContent, 'TE');
  // Initials on the entry's colour; a colour that is no number is not used.
  assert.strictEqual(d.getElementById('avatar').style.backgroundColor, 'rgb(198, 40, 40)');
  assert.strictEqual(d.querySelector('.message .avatar').style.backgroundColor, '');
  // The core lists the avatars: the header and the sender show them; a
  // listing without a text path is no picture.
  page.bridge.pageCall.emit('updateAvatars', [4]);
  await answer(page, 'IMAvatars', { results: [
    { target: 'ImConvId-9', type: 2, path: '/data/store/avatars/c.jpg' },
    { target: 'UID-1', type: 2, path: { toString: 'javascript:x' } },
  ] });
  const header = d.querySelector('#avatar img');
  assert.ok(header);
  assert.strictEqual(header.getAttribute('src'), 'qzchat://page/store?path=' + encodeURIComponent('/data/store/avatars/c.jpg'));
  assert.strictEqual(d.querySelectorAll('.message .avatar img').length, 0);
  assert.strictEqual(page.posted.find((x) => x.type === 'IMAvatars').change_seq, 0);
  // A file that fails to load is reported once by its target.
  header.dispatchEvent(new page.w.Event('error'));
  page.bridge.pageCall.emit('updateAvatars', [5]);
  await answer(page, 'IMAvatars', { results: [] });
  assert.strictEqual(page.posted.filter((x) => x.type === 'IMAvatars')[1].change_seq, 4);
  d.querySelector('#avatar img') && d.querySelector('#avatar img').dispatchEvent(new page.w.Event('error'));
  assert.deepStrictEqual(page.posted.filter((x) => x.type === 'avatarNotFound'), [{ type: 'avatarNotFound', target_id: 'ImConvId-9' }]);
  // A right click on the picture names the image menu and its store file.
  pictures[0].dispatchEvent(new page.w.Event('contextmenu', { bubbles: true }));
  assert.deepStrictEqual(page.posted.filter((x) => x.type === 'contextMenuContext'), [{ type: 'contextMenuContext', menu_type: 'image', path: '' }]);
});

test('messages are marked read only while the window has the keyboard, the page shows and the user is there', async () => {
  const page = openPage();
  let held = { start: 0, count: 3 };
  const serve = async () => {
    for (let i = 0; i < 4; i++) {
      await answerAll(page, 'IMDetail', () => ({ title: 'T', messages: held }));
      await answerAll(page, 'IMMembers', () => ({ results: [] }));
      await answerAll(page, 'IMMessages', (m) => ({ results: Array.from({ length: m.count }, (_, i) => ({ index: m.start + i, origin: 0, type: 0, payload: { string: 'm' + (m.start + i) } })) }));
    }
  };
  const reads = () => page.posted.filter((x) => x.type === 'setReadIndex').map((x) => x.index);
  const state = (key, value) => page.bridge.pageCall.emit('chatState', [key, value]);
  let seq = 1;
  const arrives = async () => {
    held = { start: 0, count: held.count + 1 };
    page.bridge.pageCall.emit('updateState', [++seq, [{ id: '9', change_seq: seq }]]);
    await serve();
  };
  page.bridge.pageCall.emit('updateState', [seq, [{ id: '9', change_seq: seq }]]);
  state('isVisible', true);
  state('isFocused', false);
  page.bridge.pageCall.emit('selectChat', ['9']);
  await serve();
  assert.strictEqual(texts(page).length, 3);
  // The window without the keyboard: shown, and nothing read.
  await arrives();
  assert.strictEqual(texts(page).length, 4);
  assert.deepStrictEqual(reads(), []);
  // The keyboard back: the newest shown message is read, once.
  state('isFocused', true);
  state('isFocused', true);
  assert.deepStrictEqual(reads(), [3]);
  await arrives();
  assert.deepStrictEqual(reads(), [3, 4]);
  // Away from the machine, or the page hidden: read when the reader is back.
  const steps = [['userActive', false, 'userActive', true, 5], ['isVisible', false, 'isVisible', true, 6]];
  for (const [key, away, again, back, index] of steps) {
    state(key, away);
    await arrives();
    assert.deepStrictEqual(reads().slice(-1), [index - 1], key);
    state(again, back);
    assert.deepStrictEqual(reads().slice(-1), [index], key);
  }
  // Nothing known of the window yet (a fresh page): nothing read.
  const fresh = openPage();
  fresh.bridge.pageCall.emit('selectChat', ['9']);
  await answerAll(fresh, 'IMDetail', () => ({ title: 'T', messages: { start: 0, count: 1 } }));
  await answerAll(fresh, 'IMMembers', () => ({ results: [] }));
  await answerAll(fresh, 'IMMessages', () => ({ results: [{ index: 0, origin: 0, type: 0, payload: { string: 'x' } }] }));
  assert.deepStrictEqual(fresh.posted.filter((x) => x.type === 'setReadIndex'), []);
});

test('each message shows its time in the reader\'s clock, each day a heading, and the full date on hover', async () => {
  const page = openPage();
  const d = page.w.document;
  const at = (daysBack, h, m) => { const x = new Date(); x.setHours(h, m, 30, 0); x.setDate(x.getDate() - daysBack); return Math.floor(x.getTime() / 1000); };
  const autumn = Math.floor(new Date(2025, 9, 9, 14, 5).getTime() / 1000);
  const state = (key, value) => page.bridge.pageCall.emit('chatState', [key, value]);
  state('locale', 'en-GB');
  state('uses24HrClock', true);
  // The day words come from the application's tables; a key it lacks reads as the key.
  for (let i = 0; i < 3; i++) await answerAll(page, 'l10nLookup', (m) => (m.key === 'date_today' ? 'Heute' : m.key));
  const all = [[autumn, 0], [autumn + 60, 14], [at(3, 9, 0), 0], [at(1, 23, 59), 0], [at(0, 0, 1), 0], [at(0, 0, 2), 0]];
  let held = { start: 10, count: 6 };
  const serve = async () => {
    for (let i = 0; i < 4; i++) {
      await answerAll(page, 'IMDetail', () => ({ title: 'T', messages: held }));
      await answerAll(page, 'IMMembers', () => ({ results: [{ index: 1, name: 'Bea', flags: 4 }] }));
      await answerAll(page, 'IMMessages', (m) => ({ results: Array.from({ length: m.count }, (_, i) => {
        const [timestamp, type] = all[m.start - held.start + i];
        return { index: m.start + i, origin: 1, timestamp, type, payload: type === 14 ? { metadata: { filename: 'a.pdf' } } : { string: 'm' + i } };
      }) }));
    }
  };
  page.bridge.pageCall.emit('updateState', [1, [{ id: '9', change_seq: 1 }]]);
  page.bridge.pageCall.emit('selectChat', ['9']);
  await serve();
  const weekday = new Intl.DateTimeFormat('en-GB', { weekday: 'long' }).format(new Date(at(3, 9, 0) * 1000));
  const rows = () => Array.from(d.querySelectorAll('#messages .day, #messages .message')).map((e) =>
    e.classList.contains('day') ? '# ' + e.textContent : e.querySelector('.time').textContent);
  assert.deepStrictEqual(rows(), ['# 09/10/2025', '14:05', '14:06', '# ' + weekday, '09:00', '# Yesterday', '23:59', '# Heute', '00:01', '00:02']);
  const first = d.querySelector('#messages .message');
  assert.match(first.title, /^Thursday,? 9 October 2025(,| at) 14:05$/);
  // In the 12-hour clock every time and hover text follow.
  state('uses24HrClock', false);
  assert.match(first.querySelector('.time').textContent, /^2:05\spm$/i);
  assert.match(first.title, /2:05\spm$/i);
  // A desktop without a language writes the date as the lists do there.
  state('locale', 'C');
  assert.strictEqual(d.querySelector('#messages .day').textContent, '9 Oct 2025');
  // A newer message of the same day joins without a heading of its own.
  all.push([at(0, 0, 3), 0]);
  held = { start: 10, count: 7 };
  page.bridge.pageCall.emit('updateState', [2, [{ id: '9', change_seq: 2 }]]);
  await serve();
  assert.strictEqual(d.querySelectorAll('#messages .day').length, 4);
  assert.strictEqual(d.querySelector('#messages .message:last-child').previousElementSibling.className, 'message');
});
