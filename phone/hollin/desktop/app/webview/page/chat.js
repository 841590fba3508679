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
  function textWithLinks(text) {
    const span = element('span', 'text');
    let at = 0;
    for (const m of text.matchAll(linkPattern)) {
      if (m.index > at) span.appendChild(document.createTextNode(text.slice(at, m.index)));
      const a = element('a', null, m[0]);
      a.href = m[0];
      span.appendChild(a);
      at = m.index + m[0].length;
    }
    if (at < text.length) span.appendChild(document.createTextNode(text.slice(at)));
    return span;
  }

  function memberName(index) {
    const m = Quorvane.members.find((x) => x.index === index);
    return m ? String(m.name) : '';
  }

  function storePath(path) {
    return typeof path === 'string' ? path.replace(/^file:\/\//, '') : '';
  }

  function showMessage(list, m, convId) {
    const payload = m.payload && typeof m.payload === 'object' ? m.payload : {};
    if (m.type === 0 || m.type === 14) {
      const row = element('div', 'message');
      row.dataset.index = String(m.index);
      const self = Quorvane.members.find((x) => x.index === m.origin && (x.flags & 8));
      if (self) row.classList.add('mine');
      row.appendChild(element('span', 'sender', memberName(m.origin)));
      if (m.type === 0) {
        row.appendChild(textWithLinks(typeof payload.string === 'string' ? payload.string : ''));
      } else {
        const meta = payload.metadata && typeof payload.metadata === 'object' ? payload.metadata : {};
        const name = typeof meta.filename === 'string' ? meta.filename : '';
        const file = element('span', 'attachment', name);
        file.addEventListener('click', () => {
          if (payload.path) post({ type: 'attachmentOpen', path: String(payload.path), message_index: m.index, convId: convId });
          else post({ type: 'attachmentDownload', message_index: m.index, convId: convId });
        });
        file.addEventListener('contextmenu', () => {
          post({ type: 'contextMenuContext', menu_type: 'file', path: storePath(payload.path) });
        });
        row.appendChild(file);
        if (typeof payload.string === 'string') row.appendChild(textWithLinks(payload.string));
      }
      list.appendChild(row);
      return;
    }
    const line = element('div', 'interstitial');
    line.dataset.index = String(m.index);
    list.appendChild(line);
    request('l10nFormatMessage', { members: utf8Base64(Quorvane.members), message: utf8Base64(m) })
      .then((r) => { line.textContent = JSON.parse(r)[0]; })
      .catch((e) => post({ type: 'log', message: String(e) }));
  }

  async function loadChat(convId) {
    const detail = JSON.parse(await request('IMDetail', { convId: convId }));
    if (Quorvane.current !== convId) return;
    document.getElementById('title').textContent = typeof detail.title === 'string' ? detail.title : '';
    const members = JSON.parse(await request('IMMembers', { convId: convId, changeSeq: 0, start: 0, count: 50 }));
    Quorvane.members = Array.isArray(members.results) ? members.results : [];
    document.getElementById('members').textContent = Quorvane.members.map((m) => String(m.name)).join(', ');
    const range = detail.messages && typeof detail.messages === 'object' ? detail.messages : { start: 0, count: 0 };
    const end = (range.start | 0) + (range.count | 0);
    const start = Math.max(range.start | 0, end - 50);
    const page = JSON.parse(await request('IMMessages', { convId: convId, start: start, count: end - start }));
    if (Quorvane.current !== convId) return;
    const list = document.getElementById('messages');
    list.replaceChildren();
    for (const m of Array.isArray(page.results) ? page.results : []) {
      if (m && typeof m === 'object') showMessage(list, m, convId);
    }
    list.scrollTop = list.scrollHeight;
    const last = end > 0 ? end - 1 : 0;
    post({ type: 'setReadIndex', convId: convId, index: last });
    document.body.dataset.shown = convId;
  }

  function selectChat(convId) {
    if (Quorvane.chatState.lockToConvId && convId !== Quorvane.chatState.lockToConvId) return;
    Quorvane.current = convId;
    loadChat(convId).catch((e) => post({ type: 'log', message: 'Could not show the chat: ' + String(e) }));
  }

  function updateState(counter, state) {
    if (!Array.isArray(state)) return;
    for (const entry of state) {
      if (!entry || typeof entry !== 'object') continue;
      const before = Quorvane.seen.get(entry.id);
      Quorvane.seen.set(entry.id, entry.change_seq);
      if (entry.id === Quorvane.current && before !== undefined && before !== entry.change_seq) selectChat(entry.id);
    }
  }

  function setBackground(url) {
    // Only the application's own scheme is drawn.
    document.body.style.backgroundImage = typeof url === 'string' && url.startsWith('qzchat://') ? 'url("' + encodeURI(url) + '")' : '';
  }

  const calls = {
    updateState: updateState,
    selectChat: selectChat,
    updateAvatars: function () {},
    setBackground: setBackground,
    chatState: function (key, value) {
      if (['isFocused', 'isVisible', 'userActive', 'lockToConvId', 'locale', 'uses24HrClock'].includes(key)) Quorvane.chatState[key] = value;
    },
  };

  document.addEventListener('DOMContentLoaded', () => {
    document.getElementById('messages').addEventListener('scroll', (e) => {
      if (e.target.scrollTop === 0 && Quorvane.current) post({ type: 'IMMessagesOlder', convId: Quorvane.current });
    });
    document.addEventListener('contextmenu', (e) => {
      if (!e.target.closest || !e.target.closest('.attachment')) post({ type: 'contextMenuContext', menu_type: 'standard', path: '' });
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
    });
  });
})();
