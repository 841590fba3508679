// The conversation page. Everything from the application arrives as JSON
// data through the web channel; other people's texts only ever become text
// nodes, never markup.
'use strict';

(function () {
  const Quorvane = {
    chatState: {},
    current: null,
    members: [],
    seen: new Map(),
  };
  window.Quorvane = Quorvane;

  let bridge = null;
  let nextPromise = 1;
  const pending = new Map();

  function post(message) {
    if (bridge) bridge.post(message);
  }

  function request(type, fields) {
    const id = 'p' + (nextPromise++);
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      post(Object.assign({ type: type, promise_id: id }, fields));
    });
  }

  Quorvane.settlePromise = function (id, result, error) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (error) p.reject(new Error(error));
    else p.resolve(result);
  };

  function utf8Base64(value) {
    const bytes = new TextEncoder().encode(JSON.stringify(value));
    let text = '';
    for (const b of bytes) text += String.fromCharCode(b);
    return btoa(text);
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // Only web and mail addresses become links; the application decides
  // what leaves.
  const linkPattern = /\b(?:https?:\/\/|mailto:)[^\s<>"']+/gi;
  // Only a text long enough to pass the clamp's height is clipped: a clip
  // on every row makes the engine keep thousands of clip nodes, which it
  // sends again with every frame that scrolls a long conversation.
  const longText = 480;
  // The bidirectional controls. Someone else's text or file name that
  // carries one would reorder what follows it ("\u202etxt.exe" reads
  // "exe.txt"): each is shown as its code point instead, in an isolate of
  // its own that ends its effect, the text itself left as it was sent.
  const bidiControls = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
  function appendPlain(parent, text) {
    let at = 0;
    for (const m of text.matchAll(bidiControls)) {
      if (m.index > at) parent.appendChild(document.createTextNode(text.slice(at, m.index)));
      const mark = element('span', 'bidi', m[0]);
      mark.dataset.code = 'U+' + m[0].charCodeAt(0).toString(16).toUpperCase().padStart(4, '0');
      parent.appendChild(mark);
      at = m.index + m[0].length;
    }
    if (at < text.length) parent.appendChild(document.createTextNode(text.slice(at)));
    return parent;
  }

  function textWithLinks(text) {
    const span = element('span', 'text');
    span.dir = 'auto';
    if (text.length > longText || text.split('\n').length > 10) span.classList.add('long');
    let at = 0;
    for (const m of text.matchAll(linkPattern)) {
      if (m.index > at) appendPlain(span, text.slice(at, m.index));
      const a = element('a', null, m[0]);
      a.href = m[0];
      span.appendChild(a);
      at = m.index + m[0].length;
    }
    if (at < text.length) appendPlain(span, text.slice(at));
    return span;
  }

  // A name set apart from what is around it, so that its own direction
  // never reorders its neighbours, and without controls that would reorder
  // the name itself.
  function plainName(text) {
    return String(text).replace(bidiControls, '');
  }
  function isolated(tag, className, name) {
    const e = element(tag, className, name === undefined ? undefined : plainName(name));
    e.dir = 'auto';
    return e;
  }

  function memberName(index) {
    const m = Quorvane.members.find((x) => x.index === index);
    return m ? String(m.name) : '';
  }

  function storePath(path) {
    return typeof path === 'string' ? path.replace(/^file:\/\//, '') : '';
  }

  // Store files reach the page only through the application's scheme,
  // which serves pictures it has decoded itself.
  function storeUrl(path) {
    const p = storePath(path);
    return p ? 'qzchat://page/store?path=' + encodeURIComponent(p) : '';
  }

  // Avatars: target -> file, as the core lists them.
  const avatars = { files: new Map(), seen: 0, fetching: null, reported: new Set() };

  function avatarTarget(record) {
    const a = record && typeof record.avatar === 'object' && record.avatar ? record.avatar : null;
    return a && typeof a.target_id === 'string' ? a.target_id : '';
  }

  function avatarElement(record) {
    const box = element('span', 'avatar');
    const a = record && typeof record.avatar === 'object' && record.avatar ? record.avatar : {};
    box.dataset.target = avatarTarget(record);
    box.dataset.initials = typeof a.initials === 'string' ? a.initials.slice(0, 3) : '';
    box.dataset.kind = Number.isSafeInteger(a.type) && a.type >= 0 ? kindIcon(a.type) : '';
    // Initials on the entry's own colour, as everywhere else.
    if (Number.isSafeInteger(a.colour) && a.colour >= 0) {
      box.style.backgroundColor = '#' + (a.colour & 0xffffff).toString(16).padStart(6, '0');
    }
    drawAvatar(box);
    return box;
  }

  // Without a picture a person shows initials and every other kind its
  // icon, as the window's own avatars do.
  function kindIcon(type) {
    switch (type) {
      case 0: return '';
      case 2: return 'avatarRoom';
      case 3: return 'avatarGroup';
      case 4: return 'avatarOther';
      case 6: case 9: return 'avatarDirectory';
      case 10: return 'avatarPermanentMeeting';
      default: return 'avatarCall';
    }
  }

  function drawFallback(box) {
    box.replaceChildren();
    if (!box.dataset.kind) {
      box.textContent = box.dataset.initials;
      return;
    }
    const img = element('img', 'kind');
    img.alt = '';
    img.src = 'qzchat://page/kind/' + box.dataset.kind + '.svg';
    box.appendChild(img);
  }

  function drawAvatar(box) {
    const target = box.dataset.target;
    const file = target ? avatars.files.get(target) : undefined;
    const shown = box.querySelector('img');
    if (file && shown && shown.dataset.file === file) return;
    if (!file) {
      drawFallback(box);
      return;
    }
    box.replaceChildren();
    const img = element('img');
    img.alt = '';
    img.dataset.file = file;
    img.addEventListener('error', () => {
      // Asked once per file: the core fetches it again and lists it anew.
      drawFallback(box);
      if (avatars.reported.has(file)) return;
      avatars.reported.add(file);
      post({ type: 'avatarNotFound', target_id: target });
    });
    img.src = storeUrl(file);
    box.appendChild(img);
  }

  function drawAvatars() {
    for (const box of document.querySelectorAll('.avatar')) drawAvatar(box);
  }

  async function fetchAvatars(seq) {
    const since = avatars.seen;
    for (let start = 0; ; start += 50) {
      const page = JSON.parse(await request('IMAvatars', { change_seq: since, start: start, count: 50 }));
      const results = Array.isArray(page.results) ? page.results : [];
      for (const r of results) {
        if (!r || typeof r.target !== 'string') continue;
        if (typeof r.path === 'string' && r.path) avatars.files.set(r.target, r.path);
        else avatars.files.delete(r.target);
      }
      if (results.length < 50) break;
    }
    avatars.seen = seq;
    drawAvatars();
  }

  function updateAvatars(seq) {
    const n = Number.isSafeInteger(seq) && seq >= 0 ? seq : 0;
    avatars.fetching = (avatars.fetching || Promise.resolve())
      .then(() => fetchAvatars(n))
      .catch((e) => post({ type: 'log', message: 'Could not list avatars: ' + String(e) }));
  }

  // Times in the reader's locale and clock style, as the application hands
  // them; the day words come from its string tables.
  const words = { today: 'Today', yesterday: 'Yesterday' };

  // The plain C locale of a desktop without a language has no name here:
  // its days are written as the application's own lists write them there,
  // day, short month and year.
  function plainLocale() {
    const l = Quorvane.chatState.locale;
    return l === 'C' || l === 'POSIX' || /^C[-.]/.test(String(l));
  }

  function locale() {
    const l = Quorvane.chatState.locale;
    if (plainLocale()) return 'en-GB';
    try {
      return typeof l === 'string' && l && Intl.DateTimeFormat.supportedLocalesOf([l]).length ? l : undefined;
    } catch (e) {
      return undefined;
    }
  }

  // Formatters are dear to make and a conversation shows hundreds of times.
  const formatters = new Map();
  function format(date, options) {
    const l = locale();
    const key = String(l) + JSON.stringify(options);
    let f = formatters.get(key);
    if (!f) formatters.set(key, (f = new Intl.DateTimeFormat(l, options)));
    return f.format(date);
  }

  // The clock style the application gives wins over the locale's own.
  function clockOptions() {
    const clock = Quorvane.chatState.uses24HrClock;
    if (clock === true) return { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' };
    if (clock === false) return { hour: 'numeric', minute: '2-digit', hourCycle: 'h12' };
    return { hour: 'numeric', minute: '2-digit' };
  }

  function clockText(date) {
    return format(date, clockOptions());
  }

  function fullText(date) {
    return format(date, Object.assign({ weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }, clockOptions()));
  }

  function messageDate(m) {
    return Number.isSafeInteger(m.timestamp) && m.timestamp > 0 ? new Date(m.timestamp * 1000) : null;
  }

  function dayKey(date) {
    return date.getFullYear() + '-' + (date.getMonth() + 1) + '-' + date.getDate();
  }

  // Today, yesterday, the weekday within the last seven days, else the
  // date: the chat list's words for a day.
  function dayText(date, now) {
    const day = (d, back) => { const x = new Date(d); x.setHours(0, 0, 0, 0); x.setDate(x.getDate() - back); return x; };
    if (dayKey(date) === dayKey(now)) return words.today;
    if (dayKey(date) === dayKey(day(now, 1))) return words.yesterday;
    const week = new Date(now);
    week.setDate(week.getDate() - 7);
    if (date > week && date <= now) return format(date, { weekday: 'long' });
    return format(date, plainLocale() ? { day: 'numeric', month: 'short', year: 'numeric' } : { dateStyle: 'short' });
  }

  function stamp(row, m) {
    const date = messageDate(m);
    if (!date) return;
    row.dataset.time = String(m.timestamp);
    row.title = fullText(date);
    if (row.classList.contains('message')) row.appendChild(element('time', 'time', clockText(date)));
  }

  // A heading stands before the first row of each day, wherever rows were
  // added; rows and headings already right are left alone, so a long
  // conversation is not laid out again.
  function markDays() {
    const list = document.getElementById('messages');
    if (!list) return;
    const now = new Date();
    let before = null;
    for (const row of list.querySelectorAll('.message, .interstitial')) {
      const seconds = Number(row.dataset.time);
      const date = seconds > 0 ? new Date(seconds * 1000) : null;
      const heading = row.previousElementSibling && row.previousElementSibling.classList.contains('day') ? row.previousElementSibling : null;
      const wanted = date && (!before || dayKey(before) !== dayKey(date));
      if (!wanted && heading) heading.remove();
      if (wanted) {
        const text = dayText(date, now);
        if (!heading) row.before(element('div', 'day', text));
        else if (heading.textContent !== text) heading.textContent = text;
      }
      if (date) before = date;
    }
    // Headings left without their row (a box emptied) go too.
    for (const h of list.querySelectorAll('.day')) {
      const next = h.nextElementSibling;
      if (!next || !next.matches('.message, .interstitial')) h.remove();
    }
  }

  // "Today" becomes "Yesterday" at midnight.
  function atMidnight() {
    const next = new Date();
    next.setHours(24, 0, 5, 0);
    setTimeout(() => { markDays(); atMidnight(); }, next - new Date());
  }

  function restamp() {
    for (const row of document.querySelectorAll('#messages .message, #messages .interstitial')) {
      const date = Number(row.dataset.time) > 0 ? new Date(Number(row.dataset.time) * 1000) : null;
      if (!date) continue;
      row.title = fullText(date);
      const t = row.querySelector('.time');
      if (t) t.textContent = clockText(date);
    }
    markDays();
  }

  async function lookUpWords() {
    for (const [name, key] of [['today', 'date_today'], ['yesterday', 'date_yesterday']]) {
      const text = JSON.parse(await request('l10nLookup', { key: key }));
      // A table without the key answers with the key itself.
      if (typeof text === 'string' && text && text !== key) words[name] = text;
    }
    markDays();
  }

  function isPicture(payload, meta) {
    const type = typeof meta.mimetype === 'string' ? meta.mimetype : '';
    return type.startsWith('image/') && !!(storePath(payload.preview_path) || storePath(payload.path));
  }

  function showMessage(list, m, convId) {
    const payload = m.payload && typeof m.payload === 'object' ? m.payload : {};
    const place = (row) => list.appendChild(row);
    if (m.type === 0 || m.type === 14) {
      const row = element('div', 'message');
      row.dataset.index = String(m.index);
      const sender = Quorvane.members.find((x) => x.index === m.origin);
      if (sender && (sender.flags & 8)) row.classList.add('mine');
      row.appendChild(avatarElement(sender));
      row.appendChild(isolated('span', 'sender', memberName(m.origin)));
      if (m.type === 0) {
        row.appendChild(textWithLinks(typeof payload.string === 'string' ? payload.string : ''));
      } else {
        const meta = payload.metadata && typeof payload.metadata === 'object' ? payload.metadata : {};
        const name = typeof meta.filename === 'string' ? meta.filename : '';
        const open = () => {
          if (payload.path) post({ type: 'attachmentOpen', path: String(payload.path), message_index: m.index, convId: convId });
          else post({ type: 'attachmentDownload', message_index: m.index, convId: convId });
        };
        if (isPicture(payload, meta)) {
          const img = element('img', 'picture');
          img.alt = plainName(name);
          img.src = storeUrl(payload.preview_path || payload.path);
          img.addEventListener('click', open);
          img.addEventListener('contextmenu', () => {
            post({ type: 'contextMenuContext', menu_type: 'image', path: storePath(payload.path) });
          });
          row.appendChild(img);
        }
        const file = appendPlain(isolated('span', 'attachment'), name);
        file.addEventListener('click', open);
        file.addEventListener('contextmenu', () => {
          post({ type: 'contextMenuContext', menu_type: 'file', path: storePath(payload.path) });
        });
        row.appendChild(file);
        if (typeof payload.string === 'string') row.appendChild(textWithLinks(payload.string));
      }
      stamp(row, m);
      place(row);
      return;
    }
    const line = element('div', 'interstitial');
    line.dataset.index = String(m.index);
    stamp(line, m);
    place(line);
    request('l10nFormatMessage', { members: utf8Base64(Quorvane.members), message: utf8Base64(m) })
      .then((r) => { line.textContent = JSON.parse(r)[0]; })
      .catch((e) => post({ type: 'log', message: String(e) }));
  }

  // What the page shows of the current conversation: messages first .. end - 1
  // of the core's start .. end - 1.
  const shown = { convId: null, start: 0, first: 0, end: 0, olderAsked: false, busy: Promise.resolve() };

  // Messages are read only while someone can be reading them: the page's
  // window has the keyboard, the page is on show and the user is at the
  // machine. Until then the newest shown message waits to be marked.
  const reading = { pending: null };

  function readable() {
    const s = Quorvane.chatState;
    return s.isFocused === true && s.isVisible === true && s.userActive !== false;
  }

  function markRead(convId, index) {
    reading.pending = { convId: convId, index: index };
    flushRead();
  }

  function flushRead() {
    const p = reading.pending;
    if (!p || !readable()) return;
    reading.pending = null;
    if (p.convId === shown.convId) post({ type: 'setReadIndex', convId: p.convId, index: p.index });
  }

  function range(detail) {
    const r = detail.messages && typeof detail.messages === 'object' ? detail.messages : {};
    const start = Number.isSafeInteger(r.start) && r.start >= 0 ? r.start : 0;
    const count = Number.isSafeInteger(r.count) && r.count >= 0 ? r.count : 0;
    return { start: start, end: start + count };
  }

  async function messages(convId, from, to) {
    const out = [];
    for (let at = from; at < to; at += 50) {
      const n = Math.min(50, to - at);
      const page = JSON.parse(await request('IMMessages', { convId: convId, start: at, count: n }));
      for (const m of Array.isArray(page.results) ? page.results : []) if (m && typeof m === 'object') out.push(m);
    }
    return out;
  }

  async function showDetail(convId) {
    const detail = JSON.parse(await request('IMDetail', { convId: convId }));
    if (Quorvane.current !== convId) return null;
    // What has not changed is left alone: rewriting the header on every
    // change of the conversation made the engine lay the page out again,
    // long frames while the reader scrolls a long conversation.
    const avatar = Object.assign(avatarElement(detail), { id: 'avatar' });
    const shownAvatar = document.getElementById('avatar');
    if (!shownAvatar.isEqualNode(avatar)) shownAvatar.replaceWith(avatar);
    const setText = (id, text) => { const e = document.getElementById(id); if (e.textContent !== text) e.textContent = text; };
    setText('title', typeof detail.title === 'string' ? plainName(detail.title) : '');
    const members = JSON.parse(await request('IMMembers', { convId: convId, changeSeq: 0, start: 0, count: 50 }));
    Quorvane.members = Array.isArray(members.results) ? members.results : [];
    const names = Quorvane.members.map((m) => plainName(m.name));
    const list = document.getElementById('members');
    if (list.textContent !== names.join(', ') || list.querySelectorAll('bdi').length !== names.length) {
      list.replaceChildren();
      names.forEach((n, i) => {
        if (i) list.appendChild(document.createTextNode(', '));
        list.appendChild(element('bdi', null, n));
      });
    }
    return detail;
  }

  async function loadChat(convId) {
    const detail = await showDetail(convId);
    if (!detail) return;
    const r = range(detail);
    const first = Math.max(r.start, r.end - 50);
    const page = await messages(convId, first, r.end);
    if (Quorvane.current !== convId) return;
    const list = document.getElementById('messages');
    list.replaceChildren();
    for (const m of page) showMessage(list, m, convId);
    markDays();
    Object.assign(shown, { convId: convId, start: r.start, first: first, end: r.end, olderAsked: false });
    list.scrollTop = list.scrollHeight;
    markRead(convId, r.end > 0 ? r.end - 1 : 0);
    document.body.dataset.shown = convId;
  }

  // The conversation changed: newer messages join at the bottom, and older
  // ones the core fetched on request join at the top.
  async function refresh(convId) {
    const detail = await showDetail(convId);
    if (!detail || shown.convId !== convId) return;
    const r = range(detail);
    shown.start = r.start;
    const list = document.getElementById('messages');
    if (r.end > shown.end) {
      const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
      const from = shown.end;
      shown.end = r.end;
      for (const m of await messages(convId, from, r.end)) showMessage(list, m, convId);
      markDays();
      if (atBottom) list.scrollTop = list.scrollHeight;
      markRead(convId, r.end - 1);
    }
    if (shown.olderAsked && r.start < shown.first) await showOlder(convId);
    // A fetch that ended with nothing older lets the reader ask again.
    else if (shown.olderAsked && detail.messages && detail.messages.fetching_older === false) shown.olderAsked = false;
  }

  async function showOlder(convId) {
    if (shown.convId !== convId) return;
    if (shown.first > shown.start) {
      const from = Math.max(shown.start, shown.first - 50);
      const to = shown.first;
      shown.first = from;
      shown.olderAsked = false;
      const page = await messages(convId, from, to);
      if (shown.convId !== convId) return;
      // Keep what the reader sees in place as the page grows above it.
      // Each older page is a box of its own: laying out the list again
      // then reuses the pages already there instead of every row.
      const list = document.getElementById('messages');
      const height = list.scrollHeight;
      const older = element('div', 'older');
      for (const m of page) showMessage(older, m, convId);
      list.insertBefore(older, list.firstChild);
      markDays();
      list.scrollTop += list.scrollHeight - height;
      document.body.dataset.first = String(from);
    } else if (shown.start > 0 && !shown.olderAsked) {
      // The core holds nothing older: it fetches from the history and the
      // next state change brings it here.
      shown.olderAsked = true;
      post({ type: 'IMMessagesOlder', convId: convId });
      watchOlder(convId, 60);
    }
  }

  // The core's state need not change when the older messages arrive: the
  // page looks again until they are there or the fetch has ended.
  function watchOlder(convId, tries) {
    setTimeout(() => queued(convId, async (c) => {
      if (!shown.olderAsked || shown.convId !== c) return;
      await refresh(c);
      if (shown.olderAsked && shown.convId === c && tries > 1) watchOlder(c, tries - 1);
    }), 500);
  }

  function queued(convId, f) {
    shown.busy = shown.busy.then(() => f(convId)).catch((e) => post({ type: 'log', message: 'Could not show the chat: ' + String(e) }));
  }

  function selectChat(convId) {
    if (Quorvane.chatState.lockToConvId && convId !== Quorvane.chatState.lockToConvId) return;
    Quorvane.current = convId;
    shown.convId = null;
    queued(convId, loadChat);
  }

  function updateState(counter, state) {
    if (!Array.isArray(state)) return;
    for (const entry of state) {
      if (!entry || typeof entry !== 'object') continue;
      const before = Quorvane.seen.get(entry.id);
      Quorvane.seen.set(entry.id, entry.change_seq);
      if (entry.id === Quorvane.current && before !== undefined && before !== entry.change_seq) queued(entry.id, refresh);
    }
  }

  function setBackground(url) {
    // Only the application's own scheme is drawn.
    document.body.style.backgroundImage = typeof url === 'string' && url.startsWith('qzchat://') ? 'url("' + encodeURI(url) + '")' : '';
  }

  const calls = {
    updateState: updateState,
    selectChat: selectChat,
    updateAvatars: updateAvatars,
    setBackground: setBackground,
    chatState: function (key, value) {
      if (!['isFocused', 'isVisible', 'userActive', 'lockToConvId', 'locale', 'uses24HrClock'].includes(key)) return;
      Quorvane.chatState[key] = value;
      if (key === 'locale' || key === 'uses24HrClock') restamp();
      if (key === 'lockToConvId') document.body.classList.toggle('locked', !!value);
      flushRead();
    },
  };

  document.addEventListener('DOMContentLoaded', () => {
    document.getElementById('messages').addEventListener('scroll', (e) => {
      if (e.target.scrollTop === 0 && shown.convId) queued(shown.convId, showOlder);
    });
    document.addEventListener('contextmenu', (e) => {
      if (!e.target.closest || !e.target.closest('.attachment, .picture')) post({ type: 'contextMenuContext', menu_type: 'standard', path: '' });
    });
    new QWebChannel(qt.webChannelTransport, (channel) => {
      bridge = channel.objects.bridge;
      bridge.pageCall.connect((name, args) => {
        const f = Object.prototype.hasOwnProperty.call(calls, name) ? calls[name] : null;
        if (f && Array.isArray(args)) f.apply(null, args);
      });
      bridge.settled.connect((id, result, error) => {
        try {
          Quorvane.settlePromise(id, result, error);
        } catch (e) {
          post({ type: 'reload', promise_id: id, error: String(e) });
        }
      });
      post({ type: 'init' });
      lookUpWords().catch((e) => post({ type: 'log', message: 'Could not look up the day words: ' + String(e) }));
      atMidnight();
    });
  });
})();
