/* Main window: log-in, presence, dialling, the call card, contacts and the
   call history. The core drives the page through the global on* functions
   below; everything the page does goes through softphone. */
'use strict';

var $ = zv.$;

// Chat addresses are user name + "@" + the service's chat domain: the domain
// of a roster entry with that name, else the program's chat domain setting,
// else a page registry value "chat/domain", else the shipped one.
var CHAT_DOMAIN_DEFAULT = 'chat.zorvelin.net';
var HISTORY_MAX = 100;
var LOGIN_WAIT_MS = 20000;
var NOT_REMEMBERED = zv.notKept();
var NOT_IN_KEYRING = 'Your password is not saved in this computer\'s keyring: enter it to log in.';
var KEEP_NOTE = 'This computer\'s keyring did not keep your password, so it is asked for at every start.';
var KEEP_NOTE_AUTO = 'This computer\'s keyring did not keep your password, so it is asked for at every start ' +
  'and Zorvelin cannot log in by itself.';
var PASSWORD_REFUSED = 'The server refused the last password: enter your password to log in.';
// What the engine gives for a caller who sent no number or name.
var NO_CALLER_FIELD = 'unknown';
var NO_NUMBER = 'There is no number to call: this caller did not send one.';

var S = {
  loggedIn: false,
  voiceOnline: false,
  // Why voice stays offline, while logged in: the server refused the
  // registration, does not answer it, its setting is unusable or its name
  // not found.
  voiceReason: '',
  chatOnline: false,
  mode: 1,              // 1 idle, 2 in call, 3 ringing in, 4 ringing out, 5 calling or busy
  busy: false,
  call: null,           // {number, name, incoming, answered, rejected}
  callTime: '',
  dtmf: '',
  audioProblem: '',     // the core's text when the call has no working sound device
  contacts: [],
  presence: {},         // bare JID -> {code, status}
  askedPresence: {},
  history: [],
  historyFilter: 'all',
  tab: 'Keypad',
  editing: -1,
  pendingPresence: false,
  loginTimer: null,
  notRemembered: false,
  passwordNotKept: false,  // the log-in form's boxes are ticked but no password is kept
  qualityTimer: null,
  statusFromCore: false,
  selected: null,       // {number, name} of the selected Recent or Contacts entry
  chatReason: '',       // why chat is offline, while it is
  statusNote: ''        // the keyring's note, while the status line shows it
};

/* ---------- helpers ---------- */

// The note that the keyring did not keep the password, alone or after "Ready.".
function isKeyringNote(msg) { return msg === NOT_REMEMBERED || msg === 'Ready. ' + NOT_REMEMBERED; }

// Why voice and chat are offline, in one sentence: the call server's
// reason first (only the user can mend it), then chat's; one sentence of
// its own when both servers refused the password. The tray says the same
// (OfflineReasons.cpp).
function offlineReason() {
  if (!S.voiceReason || !S.chatReason) { return S.voiceReason || S.chatReason; }
  if (S.voiceReason === IAX_ERRORS[101] && S.chatReason === CHAT_ERRORS[5]) { return BOTH_REFUSED; }
  return S.voiceReason.replace(/\.$/, '') + '; ' + S.chatReason.charAt(0).toLowerCase() + S.chatReason.slice(1);
}

function setStatus(msg, isError) {
  if (!S.loggedIn) { S.chatReason = ''; S.voiceReason = ''; }
  // Why voice or chat is offline stays in view while nothing else is to be
  // said, and beside the keyring's note, which is said only once.
  var note = '', reason = offlineReason();
  if (reason && (!msg || msg === 'Ready')) { msg = reason; isError = true; }
  if (reason && isKeyringNote(msg)) { note = msg; msg = reason; isError = true; }
  S.statusNote = note || (isKeyringNote(msg) ? msg : '');
  var el = $('statusLine');
  zv.text(el, msg);
  if (note) {
    el.insertBefore(zv.make('span', 'status-note', note + ' '), el.firstChild);
    msg = note + ' ' + msg;
  }
  el.title = msg || '';
  var long = !!msg && msg.length > 28;
  el.className = 'status-line' + (isError ? ' err' : '') + (long ? ' long' : '');
  var b = document.body;
  b.className = b.className.replace(/\s*\blong-status\b/g, '') + (long ? ' long-status' : '');
  S.statusFromCore = false;
}

function chatDomain() {
  var d = zv.val('getChatDomain');
  if (typeof d === 'string' && d !== '') { return d; }
  d = zv.val('registryReadString', 'chat', 'domain', CHAT_DOMAIN_DEFAULT);
  return (typeof d === 'string' && d !== '') ? d : CHAT_DOMAIN_DEFAULT;
}

function jidOf(username) {
  if (!username) { return ''; }
  var u = username.toLowerCase();
  if (u.indexOf('@') >= 0) { return u; }
  // The chat server's roster names the account's real domain: a contact in
  // it is reached there, whatever domain the page was shipped with.
  for (var jid in S.presence) {
    if (S.presence.hasOwnProperty(jid) && jid.slice(0, jid.indexOf('@')) === u) { return jid; }
  }
  return u + '@' + chatDomain().toLowerCase();
}

function initials(name) {
  var words = String(name || '').match(/[^\s!-\/:-@\[-`{-~]+/g) || [];
  if (!words.length) { return '?'; }
  var s = words[0].charAt(0);
  if (words.length > 1) { s += words[words.length - 1].charAt(0); }
  return s.toUpperCase();
}

function contactForNumber(number) {
  for (var i = 0; i < S.contacts.length; i++) {
    var c = S.contacts[i];
    if (number && (c.username === number || c.home === number || c.cell === number || c.work === number)) { return c; }
  }
  return null;
}

function svg(path, cls) {
  var ns = 'http://www.w3.org/2000/svg';
  var s = document.createElementNS(ns, 'svg');
  s.setAttribute('viewBox', '0 0 16 16');
  if (cls) { s.setAttribute('class', cls); }
  var p = document.createElementNS(ns, 'path');
  p.setAttribute('d', path);
  s.appendChild(p);
  return s;
}

var ICON_CHAT = 'M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2z';
var ICON_EDIT = 'M3 13l1-3.5 6.5-6.5 2.5 2.5-6.5 6.5z';
var ICON_OUT = 'M4 12l8-8M6 4h6v6';
var ICON_IN = 'M12 4l-8 8M10 12H4V6';

/* ---------- account strip and views ---------- */

function renderOnline() {
  $('dotVoice').className = 'dot' + (S.voiceOnline ? ' on' : '');
  zv.text($('labelVoice'), S.voiceOnline ? 'Voice online' : (S.loggedIn && !S.voiceReason ? 'Voice connecting…' : 'Voice offline'));
  $('dotChat').className = 'dot' + (S.chatOnline ? ' on' : '');
  zv.text($('labelChat'), S.chatOnline ? 'Chat online' : 'Chat offline');
  $('labelChat').title = S.chatOnline ? '' : S.chatReason;
}

function renderAccount() {
  var login = zv.val('getCurrentLogin');
  var user = (login && typeof login.username === 'string') ? login.username : '';
  zv.text($('accountName'), S.loggedIn && user ? user : 'Not logged in');
  var credit = zv.val('registryReadString', 'account', 'credit', '');
  var cr = $('credit');
  if (S.loggedIn && typeof credit === 'string' && credit !== '') {
    zv.text(cr, credit);
    cr.className = 'credit';
  } else {
    cr.className = 'credit hidden';
  }
  var b = document.body;
  b.className = (S.loggedIn ? 'logged-in' : 'logged-out') +
    (/\binactive\b/.test(b.className) ? ' inactive' : '') + (/\bhas-call\b/.test(b.className) ? ' has-call' : '') +
    (/\bin-call\b/.test(b.className) ? ' in-call' : '') + (/\blong-status\b/.test(b.className) ? ' long-status' : '');
  $('loginView').className = 'view grow' + (S.loggedIn ? ' hidden' : '');
  $('phoneView').className = 'view grow' + (S.loggedIn ? '' : ' hidden');
  $('btnLogout').className = 'btn btn-quiet' + (S.loggedIn ? '' : ' hidden');
  renderOnline();
  fitKeypad();
}

function fillLoginForm() {
  var login = zv.val('getCurrentLogin');
  var user = (login && typeof login.username === 'string') ? login.username : '';
  if (user && !$('loginUser').value) { $('loginUser').value = user; }
  $('loginPass').value = '';
  $('loginPass').placeholder = hasSavedPassword(login) ? 'Saved password' : '';
  var storing = zv.val('isPasswordStoringEnabled') !== false;
  $('loginRemember').checked = storing;
  // Logging in at start needs the password kept: never show one without the other.
  $('loginAuto').checked = storing && zv.val('getAutoLoginOnAppStart') === true;
  // Remembered, but no password kept for this user: the keyring is missing,
  // locked or refused it (not when the server refused it and it was
  // forgotten). The boxes keep the user's choice; the note says what it
  // means at the next start.
  S.passwordNotKept = storing && !!user && !login.passwordRefused &&
    (!hasSavedPassword(login) || login.passwordStored === false);
  renderKeepNote();
}

function renderKeepNote() {
  var on = S.passwordNotKept && $('loginRemember').checked;
  zv.text($('loginKeepNote'), !on ? '' : $('loginAuto').checked ? KEEP_NOTE_AUTO : KEEP_NOTE);
  show('loginKeepNote', on);
}

function hasSavedPassword(login) {
  if (!login) { return false; }
  if (login.hasPassword === true) { return true; }
  return typeof login.password === 'string' && login.password !== '';
}

function startLoginWait() {
  clearTimeout(S.loginTimer);
  S.loginTimer = setTimeout(function () {
    if (S.loggedIn && !S.voiceOnline && !S.voiceReason) {
      setStatus('The server does not answer: check your network, user name and password.', true);
    }
  }, LOGIN_WAIT_MS);
}

function submitLogin(ev) {
  if (ev) { ev.preventDefault(); }
  var user = $('loginUser').value.replace(/^\s+|\s+$/g, '');
  var pass = $('loginPass').value;
  var err = $('loginError');
  zv.text(err, '');
  S.notRemembered = false;   // said of this log-in only
  var login = zv.val('getCurrentLogin');
  var sameUser = login && login.username === user;
  if (!user) { zv.text(err, 'Enter your user name.'); $('loginUser').focus(); return; }
  if (!pass && !(sameUser && hasSavedPassword(login))) { zv.text(err, 'Enter your password.'); $('loginPass').focus(); return; }
  var auto = $('loginAuto').checked;
  var remember = $('loginRemember').checked || auto;
  // The keyring is asked at most once: storing off first when it is not
  // wanted, the new password stored with the account, storing switched on
  // afterwards only when the user had it off. A keyring that refuses leaves
  // the choice as it is and costs only the password.
  var wasStoring = zv.val('isPasswordStoringEnabled') !== false;
  if (!remember) { zv.call('disablePasswordStoring', true); }
  if (pass || !sameUser) {
    var r = zv.call('setUserAccount', user, pass);
    if (!r.ok) { zv.text(err, 'Could not use this account: ' + r.error); return; }
  }
  if (remember && !wasStoring) { zv.call('disablePasswordStoring', false); }
  zv.call('setAutoLoginOnAppStart', auto);
  var now = zv.val('getCurrentLogin');
  var kept = !remember || !!(now && now.passwordStored === true);
  $('loginPass').value = '';
  if (doLogIn() && !kept) {
    // The keyring is missing, locked or its prompt was cancelled.
    S.passwordNotKept = true;
    renderKeepNote();
    setStatus(NOT_REMEMBERED, false);
    S.notRemembered = !S.voiceOnline;   // said again with "Ready", then no more
  }
}

function doLogIn() {
  // The presence the new chat session goes out with is this account's, as
  // the page keeps it (none once another account's data was removed).
  loadPresence();
  var p = chosenPresence();
  zv.call('setPresence', p.code, p.text);
  var r = zv.call('logIn');
  if (!r.ok || r.value !== true) {
    zv.text($('loginError'), r.ok ? 'Could not log in: enter your user name and password.' : 'Could not log in: ' + r.error);
    return false;
  }
  S.loggedIn = true;
  S.voiceReason = '';
  S.voiceOnline = zv.val('isVoipOnline') === true;
  S.chatOnline = zv.val('isChatOnline') === true;
  renderAccount();
  setStatus(S.voiceOnline ? 'Ready' : 'Connecting to the service…', false);
  startLoginWait();
  loadHistory();
  $('dialField').focus();
  return true;
}

function doLogOut() {
  zv.call('logOut');
  S.loggedIn = zv.val('isLoggedIn') === true;
  S.voiceOnline = zv.val('isVoipOnline') === true;
  S.chatOnline = zv.val('isChatOnline') === true;
  clearTimeout(S.loginTimer);
  forgetSession();
  fillLoginForm();
  renderAccount();
  setStatus('Logged out', false);
}

// A log-out ends what the page shows of the session: the field, the
// selection and the lists are what the registry keeps, which is nothing
// once the user's data has been removed.
function forgetSession() {
  clearSelection();
  $('dialField').value = '';
  $('contactSearch').value = '';
  ['cfName', 'cfUser', 'cfHome', 'cfCell', 'cfWork'].forEach(function (id) { $(id).value = ''; });
  S.askedPresence = {};
  S.presence = {};
  S.pendingPresence = false;
  S.notRemembered = false;
  S.contacts = storedContacts();
  closeContactForm();
  loadHistory();
  loadPresence();
}

/* ---------- own presence ---------- */

function chosenPresence() {
  return { code: parseInt($('presenceSelect').value, 10), text: $('presenceText').value };
}

function sendPresence() {
  var p = chosenPresence();
  zv.call('registryWriteInt', 'presence', 'code', p.code);
  zv.call('registryWriteString', 'presence', 'text', p.text);
  var r = zv.call('setPresence', p.code, p.text);
  if (!r.ok && /connecting/i.test(r.error)) {
    S.pendingPresence = true;   // sent again once chat is online
  } else if (!r.ok) {
    setStatus('Your presence could not be changed. Try again in a moment.', true);
  } else {
    S.pendingPresence = false;
  }
}

function loadPresence() {
  var code = zv.val('registryReadInt', 'presence', 'code', 2);
  var text = zv.val('registryReadString', 'presence', 'text', '');
  var sel = $('presenceSelect');
  sel.value = String(code);
  if (sel.value !== String(code)) { sel.value = '2'; }
  $('presenceText').value = typeof text === 'string' ? text : '';
}

/* ---------- the call card ---------- */

function stateText() {
  switch (S.mode) {
    case 2: return 'In call' + (S.callTime ? ' ' + S.callTime : '');
    case 3: return 'Incoming call';
    case 4: return 'Ringing…';
    case 5: return S.busy ? 'Busy' : (S.call && S.call.placed === false ? 'Finding the call server…' : 'Calling…');
    default: return '';
  }
}

function show(id, on) {
  var el = $(id);
  el.className = el.className.replace(/\s*\bhidden\b/g, '') + (on ? '' : ' hidden');
}

function renderCall() {
  var card = $('callCard');
  var active = S.call && S.mode >= 2 && S.mode <= 5;
  show('callCard', active);
  var b = document.body;
  b.className = b.className.replace(/\s*\b(has-call|in-call)\b/g, '') + (active ? ' has-call' : '') +
    (active && S.mode === 2 ? ' in-call' : '');
  $('dialField').placeholder = active && S.mode === 2 ? 'Digits send tones' : 'Enter a number';
  // While a call is up the call button would do nothing, except answer a ringing call.
  $('btnCall').disabled = active && S.mode !== 3 && !(S.mode === 5 && S.busy);
  $('btnCall').title = S.mode === 3 ? 'Answer' : 'Call';
  if (!active) { fitKeypad(); return; }
  card.setAttribute('data-mode', String(S.mode));
  card.className = 'call-card' + (S.busy && S.mode === 5 ? ' busy' : '');
  zv.text($('callState'), stateText());
  var number = callerField(S.call.number);
  var c = contactForNumber(number);
  var name = callerField(S.call.name) || (c ? c.name : '');
  zv.text($('callName'), name || number || 'Unknown caller');
  zv.text($('callNumber'), name ? number : '');
  zv.text($('callDtmf'), S.mode === 2 ? S.dtmf : '');
  // A busy call is over: what its sound would have been no longer matters.
  var notice = S.mode === 5 && S.busy ? '' : S.audioProblem;
  zv.text($('callAudio'), notice);
  show('callAudio', notice !== '');
  show('btnAnswer', S.mode === 3);
  show('btnReject', S.mode === 3);
  show('btnHangup', S.mode !== 3);
  show('btnRedial', S.mode === 5 && S.busy);
  show('signal', S.mode === 2);
  fitKeypad();
}

function pollQuality() {
  var q = zv.val('getLinkQualityRating');
  var bars = 0;
  if (typeof q === 'number' && q >= 0) { bars = q >= 75 ? 4 : q >= 50 ? 3 : q >= 25 ? 2 : 1; }
  $('signal').className = 'signal' + (bars ? ' q' + bars : '') + (S.mode === 2 ? '' : ' hidden');
  $('signal').title = (typeof q === 'number' && q >= 0) ? 'Link quality ' + q + ' %' : 'Link quality not known yet';
}

function setMode(mode) {
  S.mode = mode;
  clearInterval(S.qualityTimer);
  S.qualityTimer = null;
  if (mode === 2) {
    pollQuality();
    S.qualityTimer = setInterval(pollQuality, 2000);
  }
  renderCall();
}

function primaryAction() {
  if (S.mode === 3) { answer(); return; }
  if (S.mode === 2 || S.mode === 4 || (S.mode === 5 && !S.busy)) { return; }
  var text = $('dialField').value;
  var sel = S.selected;
  if (sel && (text === sel.number || text === '')) { dial(sel.number, sel.name); return; }
  if (text === '') {
    if (lastDialled()) { zv.call('redial'); } else { setStatus('Type a number to call.', false); }
    return;
  }
  dial(text, '');
}

// A caller's number or name as sent, without blanks around it; empty when
// only blanks or the engine's word for none came.
function callerField(text) {
  var t = String(text || '').replace(/^\s+|\s+$/g, '');
  return t === NO_CALLER_FIELD ? '' : t;
}

// A number to call: not empty, and not the engine's word for none.
function hasNumber(number) { return callerField(number) !== ''; }

function dial(number, name) {
  if (!S.loggedIn) { setStatus('Log in to make calls.', true); return; }
  if (!hasNumber(number)) { setStatus(NO_NUMBER, true); return; }
  var r = zv.call('dial', number, name || '');
  if (!r.ok) { setStatus('The call could not be placed: ' + r.error, true); return; }
  // Console commands (" %...") don't start a call; keep them out of the field.
  if (number.indexOf(' %') === 0) { $('dialField').value = ''; }
}

function answer() {
  var r = zv.call('answerRingingCall');
  if (!r.ok || r.value !== true) { setStatus('The call is no longer ringing.', true); }
}

function hangup() {
  if (S.mode === 3 && S.call) { S.call.rejected = true; }
  zv.call('hangup');
}

// Keys lower than this leave their letters out (keypad.compact).
var KEY_LETTERS_MIN = 42;

// The keypad's keys take the height the window leaves them; their letters
// show whenever the keys are tall enough, from the start.
function fitKeypad() {
  var pad = $('keypad'), key = $('key1');
  if (!pad || !key) { return; }
  var cls = pad.className.replace(/\s*\bcompact\b/g, '');
  pad.className = cls;                       // measured as it would be with the letters
  var h = key.offsetHeight;
  if (h === 0) { return; }                   // not shown now: measured when it is
  if (h < KEY_LETTERS_MIN) { pad.className = cls + ' compact'; }
}

function pressKey(k) {
  var btn = document.querySelector('.key[data-key="' + k + '"]');
  if (btn) {
    btn.className = 'key pressed';
    setTimeout(function () { btn.className = 'key'; }, 150);
  }
  if (S.mode === 2) {
    var r = zv.call('sendDtmf', k);
    if (r.ok) { S.dtmf = (S.dtmf + k).slice(-16); renderCall(); }
    return;
  }
  var f = $('dialField');
  f.value += k;
  dialFieldEdited();
}

function lastDialled() {
  for (var i = 0; i < S.history.length; i++) { if (S.history[i].d === 'out') { return S.history[i]; } }
  return null;
}

/* ---------- page functions called by the core ---------- */

// The user dialled: the card shows it at once, and Hang up or Esc stops it.
// Recent has it only once the engine placed it (onDialPlaced): a call server
// given by name is looked up first.
function onDial(number, name) {
  clearSelection();
  S.call = { number: number, name: name, incoming: false, answered: false, rejected: false, placed: false };
  S.busy = false;
  S.callTime = '';
  S.dtmf = '';
  S.audioProblem = '';
  $('dialField').value = '';
  setStatus('', false);
  setMode(5);
}

function onDialPlaced(number, name) {
  addHistory('out', number, name);
  var c = S.call;
  if (c && !c.incoming && c.placed === false && c.number === number) {
    c.placed = true;
    renderCall();
  }
}

function onRingOut(number, name) {
  if (!S.call) { S.call = { number: number, name: name, incoming: false }; }
  if (name && !S.call.name) { S.call.name = name; }
  setMode(4);
}

function onRingIn(number, name) {
  S.call = { number: number, name: name, incoming: true, answered: false, rejected: false };
  S.busy = false;
  S.callTime = '';
  S.dtmf = '';
  S.audioProblem = '';
  setStatus('', false);
  setMode(3);
  zv.call('appSetVisible', true);
  zv.call('windowRaise');
  $('btnAnswer').focus();
}

function onCallAnswered(number, name) {
  if (!S.call) { S.call = { number: number, name: name, incoming: false }; }
  S.call.answered = true;
  S.busy = false;
  S.callTime = '00:00';
  setMode(2);
  $('dialField').focus();
}

function onBusy(number, name) {
  if (!S.call) { S.call = { number: number, name: name, incoming: false }; }
  S.busy = true;
  setMode(5);
}

function onCallDisconnected() {
  var c = S.call;
  if (c && c.incoming) {
    addHistory(c.answered ? 'in' : (c.rejected ? 'in' : 'missed'), c.number, c.name, c.rejected && !c.answered ? 'Declined' : '');
  }
  S.call = null;
  S.busy = false;
  S.callTime = '';
  S.dtmf = '';
  S.audioProblem = '';
  setMode(1);
  if (c && c.placed === false) {
    // Never placed: the number stays at hand for another try.
    if ($('dialField').value === '') { $('dialField').value = c.number; }
    setStatus('Call cancelled', false);
  } else if (c) {
    setStatus(c.answered ? 'Call ended' : (c.incoming && !c.rejected ? 'Missed call' : 'Call ended'), false);
  }
}

// With two lines: another call on the card has ended and the card comes back
// to a call still under way, in call (its timer follows) or calling.
function onCallResumed(number, name, incoming, answered) {
  S.call = { number: number, name: name, incoming: !!incoming, answered: !!answered, rejected: false, placed: true };
  S.busy = false;
  S.callTime = '';
  S.dtmf = '';
  S.audioProblem = '';
  setMode(answered ? 2 : 5);
  $('dialField').focus();
}

// A call that was not on the card ended ('out', 'in', 'missed' or
// 'declined'); the card stays as it is.
function onOtherCallEnded(number, name, how) {
  if (how === 'in' || how === 'missed' || how === 'declined') {
    addHistory(how === 'missed' ? 'missed' : 'in', number, name, how === 'declined' ? 'Declined' : '');
  }
  var n = callerField(number), c = contactForNumber(n);
  var who = callerField(name) || (c ? c.name : '') || n || 'an unknown caller';
  setStatus(how === 'missed' ? 'Missed call from ' + who : 'Call with ' + who + ' ended', false);
}

function onCallTimerTick(t) {
  var m = /^\s*(\d+):(\d+)\s*$/.exec(String(t));
  S.callTime = m ? zv.pad2(parseInt(m[1], 10)) + ':' + m[2] : String(t).replace(/^\s+|\s+$/g, '');
  zv.text($('callState'), stateText());
}

// The core tells this once per call: nothing can be heard or sent.
function onAudioProblem(t) {
  S.audioProblem = String(t === undefined || t === null ? '' : t);
  if (S.call && S.mode >= 2 && S.mode <= 5) { renderCall(); } else { setStatus(S.audioProblem, true); }
}

// The core's sentence when a dial placed no call: why, and what to do.
function onDialFailed(t) {
  setStatus(String(t === undefined || t === null ? '' : t), true);
}

function displayStatusMsg(t) {
  // The core escapes < and > as entities; show the text itself.
  var s = String(t === undefined || t === null ? '' : t).replace(/&lt;/g, '<').replace(/&gt;/g, '>');
  if (s === '') {
    if (S.statusFromCore) { setStatus('', false); }
    return;
  }
  setStatus(s, false);
  S.statusFromCore = true;
}

function onIaxOnlineStateChange(on) {
  S.voiceOnline = !!on;
  if (S.voiceOnline) {
    S.voiceReason = '';
    clearTimeout(S.loginTimer);
    S.loggedIn = zv.val('isLoggedIn') !== false;
    renderAccount();
    setStatus(S.notRemembered ? 'Ready. ' + NOT_REMEMBERED : 'Ready', false);
    S.notRemembered = false;
  } else {
    renderOnline();
    if (S.loggedIn) { setStatus('Voice is offline. Reconnecting…', true); }
  }
}

function onChatOnlineStateChange(on) {
  S.chatOnline = !!on;
  renderOnline();
  if (S.chatOnline) {
    if (S.chatReason) {
      var shown = $('statusLine').textContent === (S.statusNote ? S.statusNote + ' ' : '') + offlineReason();
      S.chatReason = '';
      renderOnline();
      if (shown) { setStatus(S.statusNote, false); }
    }
    if (S.pendingPresence) { sendPresence(); }
    askPresence();
  } else {
    forgetPresence();
  }
}

// Chat offline: nobody's presence is known any more, whatever was last heard.
function forgetPresence() {
  S.askedPresence = {};
  S.presence = {};
  renderContacts();
}

var IAX_ERRORS = {
  1: 'The server does not answer: check your network.',
  2: 'Network error: check that this computer is online.',
  100: 'The server does not answer: check your network.',
  101: 'Wrong user name or password. Log out and enter them again.'
};
var IAX_BAD_SERVER = 102;   // the message is the setting's name
var IAX_SERVER_NOT_FOUND = 103;   // the message is the setting's name, a blank and the server's name
var IAX_SERVER_NO_IPV4 = 104;     // as 103: the name has IPv6 addresses only
var IAX_SERVER_SILENT = 105;      // as 103: the server does not answer the registration
var BOTH_REFUSED = 'Wrong user name or password: the call server and the chat server both refused them. ' +
  'Log out and enter them again.';

function iaxErrorText(code, message) {
  if (code === IAX_BAD_SERVER) {
    return 'Voice cannot connect: the ' + (message || 'Servers/CallServer') +
      ' setting is not a host name with a port from 1 to 65535.';
  }
  if (code === IAX_SERVER_NOT_FOUND || code === IAX_SERVER_NO_IPV4 || code === IAX_SERVER_SILENT) {
    var blank = message.indexOf(' ');
    var server = 'The call server ' + message.substring(blank + 1);
    var setting = (blank > 0 ? message.substring(0, blank) : 'Servers/CallServer') + ' setting.';
    if (code === IAX_SERVER_SILENT) { return server + ' does not answer: check your network and the ' + setting; }
    return code === IAX_SERVER_NO_IPV4 ?
      server + ' has no IPv4 address (only IPv6, which calls cannot use): check the ' + setting :
      server + ' cannot be found: check your network and the ' + setting;
  }
  return IAX_ERRORS[code] || 'The voice service reported a problem. Try logging in again.';
}

function onIaxOfflineError(code, backendCode, message) {
  // The server has answered (or the cause is known): no guess after the wait.
  clearTimeout(S.loginTimer);
  S.voiceOnline = false;
  var stays = code === 101 || code === IAX_BAD_SERVER || code === IAX_SERVER_NOT_FOUND || code === IAX_SERVER_NO_IPV4 ||
    code === IAX_SERVER_SILENT;
  var text = iaxErrorText(code, String(message === undefined || message === null ? '' : message));
  S.voiceReason = stays && S.loggedIn ? text : '';
  renderOnline();
  setStatus(S.voiceReason ? offlineReason() : text, true);
}

var CHAT_ERRORS = {
  1: 'Chat lost its network connection; it reconnects by itself.',
  3: 'The chat server stopped answering; reconnecting.',
  4: 'The chat server ended the connection; chat reconnects by itself.',
  5: 'Chat log-in failed: check your user name and password.'
};

var CHAT_CONNECT_FAILED = 7;   // the connect itself failed; the message is the server's name
var XMPP_TIMEOUT = 4;
var XMPP_NET_BADXML = 2;
var XMPP_NET_NODNS = 8;
var XMPP_NET_TLSFAIL = 13;
var XMPP_NET_DROPPED = 14;
var LOGINERR_PROTOCOL = 101;
var LOGINERR_AUTHFAIL = 102;
var LOGINERR_NO_AUTHMETHOD = 103;
var LOGINERR_NO_STARTTLS = 109;
var STREAM_ERROR = 'Stream Error: ';   // then the stream error's condition
var LOGIN_STEPS = { 6: 'the chat resource (bind)', 8: 'the chat session', 9: 'the contact list' };

function streamErrorText(message) {
  var condition = message.indexOf(STREAM_ERROR) === 0 ? message.slice(STREAM_ERROR.length) : '';
  if (condition === 'host-unknown' || condition === 'host-gone') {
    return 'The chat server does not serve this account\'s domain: check the Servers/ChatDomain setting.';
  }
  if (condition === 'system-shutdown') {
    return 'The chat server is shutting down; chat reconnects by itself once it is back.';
  }
  if (condition === 'see-other-host') {
    return 'The chat server sends chat to another server, which chat does not follow: check the Servers/ChatServer setting.';
  }
  if (condition) {
    return 'The chat server ended the connection with the error ' + condition + '; chat reconnects by itself.';
  }
  if (message.indexOf('Presence Error') === 0) {
    return 'The chat server answered chat\'s presence with an error; chat reconnects by itself.';
  }
  return CHAT_ERRORS[4];
}

function loginErrorText(backendCode, message) {
  if (backendCode === 0 || backendCode === LOGINERR_AUTHFAIL) { return CHAT_ERRORS[5]; }
  if (backendCode === XMPP_TIMEOUT) {
    return 'The chat server did not finish the log-in; chat tries again by itself.';
  }
  if (backendCode === LOGINERR_NO_STARTTLS) {
    return 'The chat server offers no encrypted connection (STARTTLS), and chat does not log in without one: check the Servers/ChatServer setting.';
  }
  if (backendCode === LOGINERR_NO_AUTHMETHOD) {
    return 'The chat server offers no log-in method chat can use (PLAIN or DIGEST-MD5): ask the chat server\'s administrator.';
  }
  if (backendCode > 0 && backendCode < LOGINERR_PROTOCOL) {
    return 'Chat lost its network connection during the log-in; it reconnects by itself.';
  }
  var stage = /at login stage (\d+)/.exec(message);
  var step = stage ? LOGIN_STEPS[stage[1]] : '';
  if (step) {
    return 'The chat server refused ' + step + ' after accepting the password; chat tries again by itself.';
  }
  return 'The chat server broke off the log-in with an answer chat does not understand (not a password fault); chat tries again by itself.';
}

// The same sentences are the tray's (ChatOfflineReason.cpp).
function chatOfflineText(code, backendCode, message) {
  if (code === CHAT_CONNECT_FAILED) {
    var server = message ? 'The chat server ' + message : 'The chat server';
    if (backendCode === XMPP_NET_NODNS) {
      return server + ' is not found: check your network and the Servers/ChatServer setting.';
    }
    if (backendCode === XMPP_NET_BADXML) {
      return server + ' answers with something that is not XMPP: check the Servers/ChatServer and Servers/ChatPort settings.';
    }
    if (backendCode === XMPP_NET_TLSFAIL) {
      return server + ' could not be connected securely; chat tries again by itself.';
    }
    if (backendCode >= LOGINERR_PROTOCOL) {
      return server + ' refused the connection; chat tries again by itself.';
    }
    return server + ' cannot be reached: check your network; chat tries again by itself.';
  }
  if (backendCode === XMPP_NET_TLSFAIL && message) {
    return 'Chat could not connect securely: ' + message + '.';
  }
  if (code === 1 && backendCode === XMPP_NET_DROPPED) {
    return 'The chat server closed the connection; chat reconnects by itself.';
  }
  if (code === 4) { return streamErrorText(message); }
  if (code === 5) { return loginErrorText(backendCode, message); }
  return CHAT_ERRORS[code] || 'Chat went offline.';
}

function onChatOfflineError(code, backendCode, message) {
  S.chatOnline = false;
  forgetPresence();
  var text = chatOfflineText(code, backendCode, String(message === undefined || message === null ? '' : message));
  S.chatReason = S.loggedIn ? text : '';
  renderOnline();
  setStatus(S.statusNote || offlineReason() || text, true);
}

function onDisconnectDueToAnotherLogin() {
  S.loggedIn = false;
  S.voiceOnline = false;
  S.chatOnline = false;
  forgetSession();
  fillLoginForm();
  renderAccount();
  zv.text($('loginError'), 'You were logged out because this account logged in on another computer.');
  setStatus('Logged out', true);
}

function onUserPresenceChange(jid, code, status) {
  S.presence[String(jid).toLowerCase()] = { code: code | 0, status: String(status || '') };
  renderContacts();
}

// The contacts the page registry keeps.
function storedContacts() {
  var xml = zv.val('registryReadString', 'contacts', 'xml', '');
  return parseContacts(typeof xml === 'string' ? xml : '');
}

function fetchContactlist() {
  S.contacts = storedContacts();
  zv.call('updateContactlist', buildContactsXml(S.contacts));
  renderContacts();
  askPresence();
}

// The program has the account's name or data anew during its log-in (the
// chat server spells the name its own way, or took it as the last account's,
// whose data is back): what the page shows of the account is read again, and
// a presence that came back goes out.
function reloadAccount() {
  var before = chosenPresence();
  renderAccount();
  fetchContactlist();
  loadHistory();
  loadPresence();
  var now = chosenPresence();
  if (now.code !== before.code || now.text !== before.text) { sendPresence(); }
}

function getUserCredit() {
  var credit = zv.val('registryReadString', 'account', 'credit', '');
  return typeof credit === 'string' ? credit : '';
}

var baseActivate = onWindowActivate;
onWindowActivate = function () {
  baseActivate();
  // Settings may have logged out or forgotten the account meanwhile.
  var was = S.loggedIn;
  S.loggedIn = zv.val('isLoggedIn') === true;
  if (was !== S.loggedIn) {
    if (!S.loggedIn) { fillLoginForm(); }
    renderAccount();
  }
};

/* ---------- contacts ---------- */

function xmlEscape(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function parseContacts(xml) {
  var out = [];
  if (!xml) { return out; }
  var doc = new DOMParser().parseFromString(xml, 'text/xml');
  if (!doc || doc.getElementsByTagName('parsererror').length) { return out; }
  var list = doc.getElementsByTagName('contact');
  function child(el, tag) {
    var c = el.getElementsByTagName(tag)[0];
    return c ? c.textContent : '';
  }
  for (var i = 0; i < list.length; i++) {
    var c = { name: child(list[i], 'name'), username: child(list[i], 'username'), home: child(list[i], 'home_phone'),
              cell: child(list[i], 'cellular'), work: child(list[i], 'business_phone') };
    if (c.name) { out.push(c); }
  }
  sortContacts(out);
  return out;
}

function sortContacts(list) {
  list.sort(function (a, b) { var x = a.name.toLowerCase(), y = b.name.toLowerCase(); return x < y ? -1 : x > y ? 1 : 0; });
}

function buildContactsXml(list) {
  var s = '<?xml version="1.0" encoding="UTF-8"?><softphone><list_contact><group name="Contacts">';
  for (var i = 0; i < list.length; i++) {
    var c = list[i];
    s += '<contact><name>' + xmlEscape(c.name) + '</name><username>' + xmlEscape(c.username) + '</username>' +
         '<home_phone>' + xmlEscape(c.home) + '</home_phone><cellular>' + xmlEscape(c.cell) + '</cellular>' +
         '<business_phone>' + xmlEscape(c.work) + '</business_phone></contact>';
  }
  return s + '</group></list_contact></softphone>';
}

function saveContacts() {
  sortContacts(S.contacts);
  var xml = buildContactsXml(S.contacts);
  zv.call('registryWriteString', 'contacts', 'xml', xml);
  zv.call('registryFlush');
  var r = zv.call('updateContactlist', xml);
  if (!r.ok) { setStatus('The contact list could not be saved: ' + r.error, true); }
  renderContacts();
}

function askPresence() {
  if (!S.chatOnline) { return; }
  // One question per contact and chat session: asking again about someone
  // outside the roster would send a new subscription request every time.
  for (var i = 0; i < S.contacts.length; i++) {
    var jid = jidOf(S.contacts[i].username);
    if (!jid || S.askedPresence[jid]) { continue; }
    S.askedPresence[jid] = true;
    var p = zv.val('getUserPresence', jid);
    // 0: not in the roster (the question sent a subscription request).
    if (p && typeof p.presenceCode === 'number' && p.presenceCode > 0) {
      S.presence[jid] = { code: p.presenceCode, status: p.statusMessage || '' };
    }
  }
  renderContacts();
}

var PRESENCE_UNKNOWN = 'Presence unknown: chat is offline';
var PRESENCE_WORDS = { 1: 'Offline', 2: 'Online', 3: 'Away', 4: 'Extended away', 6: 'Free for chat', 7: 'Do not disturb' };

function numberButton(label, number, name) {
  var b = zv.make('button', 'num-btn', label + ' ' + number);
  b.type = 'button';
  b.title = 'Call ' + number;
  b.setAttribute('data-number', number);
  b.addEventListener('click', function (ev) { ev.stopPropagation(); dialEntry(number, name); });
  return b;
}

var ICON_PHONE = 'M3.6 1.5l2.3 2.6c.4.5.4 1.2 0 1.6L4.8 6.9c.8 1.8 2.5 3.5 4.3 4.3l1.2-1.1c.4-.4 1.1-.4 1.6 0l2.6 2.3' +
  'c.5.4.5 1.2 0 1.6l-1.2 1.2c-.9.9-2.4 1.1-3.6.5C6.4 14 2 9.6.4 6.3-.2 5.1 0 3.6.9 2.7L2 1.5c.4-.5 1.2-.5 1.6 0z';

// A list entry dials only when asked to: its call button, Enter on it, or a
// double click. While a call is being placed or rings, a second click (the
// rest of a double click on a number) places no second call.
function dialEntry(number, name) {
  if (S.call && S.mode >= 2 && S.mode <= 5 && !(S.mode === 5 && S.busy)) { return; }
  dial(number, name);
}

function insideButton(el, row) {
  for (; el && el !== row; el = el.parentNode) { if (el.tagName === 'BUTTON') { return true; } }
  return false;
}

// One click selects the entry (and focuses it, so Enter then calls) and
// puts its number in the dial field, which the Call button then calls;
// clicks on its buttons do what those buttons do.
function wireEntry(row, call, number, name) {
  row.setAttribute('tabindex', '0');
  row.setAttribute('data-number', number);
  row.setAttribute('data-name', name || '');
  row.addEventListener('click', function (ev) {
    if (insideButton(ev.target, row)) { return; }
    selectEntry(row);
  });
  row.addEventListener('dblclick', function (ev) {
    if (insideButton(ev.target, row)) { return; }
    ev.preventDefault();
    call();
  });
  row.addEventListener('keypress', function (ev) {
    if (ev.keyCode === 13 && ev.target === row) { ev.stopPropagation(); ev.preventDefault(); call(); }
  });
}

// A list drawn again (a presence notice, a new call) keeps the selected
// entry, and the focus on it, so Enter still calls whom the user chose.
function keptSelection(box) {
  var sel = box.querySelector('.row.selected');
  return { key: sel ? sel.getAttribute('data-key') : null, focused: !!sel && document.activeElement === sel };
}

function restoreSelection(box, kept) {
  if (kept.key === null) { return; }
  var rows = box.querySelectorAll('.row');
  for (var i = 0; i < rows.length; i++) {
    if (rows[i].getAttribute('data-key') === kept.key) {
      rows[i].className += ' selected';
      if (kept.focused) { rows[i].focus(); }
      return;
    }
  }
}

function unselectRows(except) {
  Array.prototype.forEach.call(document.querySelectorAll('.row.selected'), function (r) {
    if (r !== except) { r.className = r.className.replace(/\s*\bselected\b/g, ''); }
  });
}

// One entry of either list is selected at a time.
function selectEntry(row) {
  unselectRows(row);
  if (!/\bselected\b/.test(row.className)) { row.className += ' selected'; }
  S.selected = { number: row.getAttribute('data-number'), name: row.getAttribute('data-name') };
  // In a call the field sends tones: the entry is called from it afterwards.
  if (S.mode !== 2) { $('dialField').value = S.selected.number; }
  row.focus();
}

function clearSelection() {
  S.selected = null;
  unselectRows(null);
}

// A number typed over the selected entry's is no longer that entry.
function dialFieldEdited() {
  if (S.selected && $('dialField').value !== S.selected.number) { clearSelection(); }
}

function callButton(title, onCall) {
  var b = zv.make('button', 'row-act call-btn');
  b.type = 'button';
  b.title = title;
  b.appendChild(svg(ICON_PHONE));
  b.addEventListener('click', function (ev) { ev.stopPropagation(); onCall(); });
  return b;
}

function renderContacts() {
  var box = $('contactList');
  var kept = keptSelection(box);
  while (box.firstChild) { box.removeChild(box.firstChild); }
  var q = $('contactSearch').value.toLowerCase();
  var shown = 0;
  S.contacts.forEach(function (c, idx) {
    var hay = (c.name + ' ' + c.username + ' ' + c.home + ' ' + c.cell + ' ' + c.work).toLowerCase();
    if (q && hay.indexOf(q) < 0) { return; }
    shown++;
    var row = zv.make('div', 'row contact');
    row.id = 'contact-' + idx;
    var av = zv.make('div', 'avatar', initials(c.name));
    var jid = jidOf(c.username);
    // While chat is offline nothing heard before is known to be so.
    var p = jid && S.chatOnline ? S.presence[jid] : null;
    if (jid) {
      var dot = zv.make('span', 'dot p' + (!S.chatOnline ? 0 : p ? p.code : 1));
      dot.title = !S.chatOnline ? PRESENCE_UNKNOWN : p ? (PRESENCE_WORDS[p.code] || 'Unknown') : 'Offline';
      av.appendChild(dot);
    }
    row.appendChild(av);
    var body = zv.make('div', 'body');
    body.appendChild(zv.make('div', 'name', c.name));
    if (p && p.status) { body.appendChild(zv.make('div', 'sub', p.status)); }
    var nums = zv.make('div', 'nums');
    if (c.username) { nums.appendChild(numberButton('', c.username, c.name)); }
    if (c.cell) { nums.appendChild(numberButton('Mobile', c.cell, c.name)); }
    if (c.home) { nums.appendChild(numberButton('Home', c.home, c.name)); }
    if (c.work) { nums.appendChild(numberButton('Work', c.work, c.name)); }
    body.appendChild(nums);
    row.appendChild(body);
    var first = c.username || c.cell || c.home || c.work;
    if (first) {
      row.setAttribute('data-key', c.name + '\n' + c.username + '\n' + first);
      wireEntry(row, function () { dialEntry(first, c.name); }, first, c.name);
    }
    if (jid) {
      var chat = zv.make('button', 'row-act chat-btn');
      chat.type = 'button';
      chat.title = 'Chat with ' + c.name;
      chat.appendChild(svg(ICON_CHAT));
      chat.addEventListener('click', function () { openChat(jid); });
      row.appendChild(chat);
    }
    var edit = zv.make('button', 'row-act edit-btn');
    edit.type = 'button';
    edit.title = 'Edit ' + c.name;
    edit.appendChild(svg(ICON_EDIT));
    edit.addEventListener('click', function () { editContact(idx); });
    row.appendChild(edit);
    box.appendChild(row);
  });
  restoreSelection(box, kept);
  show('contactEmpty', shown === 0 && $('contactForm').className.indexOf('hidden') >= 0);
  zv.text($('contactEmpty'), S.contacts.length ? 'No contact matches “' + $('contactSearch').value + '”.' : 'No contacts yet. Add the people you call often.');
}

function openChat(jid) {
  var r = zv.call('chatOpenMsgWindow', jid);
  if (!r.ok) {
    setStatus(/not logged in/i.test(r.error) ? 'Chat is offline: you can chat once it is connected.' : 'The chat window could not be opened.', true);
  }
}

function editContact(idx) {
  S.editing = idx;
  var c = idx >= 0 ? S.contacts[idx] : { name: '', username: '', home: '', cell: '', work: '' };
  $('cfName').value = c.name; $('cfUser').value = c.username; $('cfHome').value = c.home;
  $('cfCell').value = c.cell; $('cfWork').value = c.work;
  zv.text($('cfError'), '');
  show('cfDelete', idx >= 0);
  show('contactForm', true);
  show('contactList', false);
  show('contactEmpty', false);
  $('cfName').focus();
}

function closeContactForm() {
  S.editing = -1;
  show('contactForm', false);
  show('contactList', true);
  renderContacts();
}

function saveContactForm(ev) {
  if (ev) { ev.preventDefault(); }
  function v(id) { return $(id).value.replace(/^\s+|\s+$/g, ''); }
  var c = { name: v('cfName'), username: v('cfUser'), home: v('cfHome'), cell: v('cfCell'), work: v('cfWork') };
  if (!c.name) { zv.text($('cfError'), 'Give the contact a name.'); $('cfName').focus(); return; }
  if (!c.username && !c.home && !c.cell && !c.work) { zv.text($('cfError'), 'Add at least a user name or a phone number.'); return; }
  if (S.editing >= 0) { S.contacts[S.editing] = c; } else { S.contacts.push(c); }
  closeContactForm();
  saveContacts();
  askPresence();
}

function deleteContact() {
  if (S.editing < 0) { return; }
  var btn = $('cfDelete');
  // Two clicks instead of a modal question.
  if (btn.getAttribute('data-armed') !== '1') {
    btn.setAttribute('data-armed', '1');
    zv.text(btn, 'Delete for good?');
    return;
  }
  btn.removeAttribute('data-armed');
  zv.text(btn, 'Delete');
  S.contacts.splice(S.editing, 1);
  closeContactForm();
  saveContacts();
}

/* ---------- call history ---------- */

function loadHistory() {
  var raw = zv.val('registryReadString', 'history', 'items', '[]');
  var list = [];
  try { list = JSON.parse(typeof raw === 'string' && raw ? raw : '[]'); } catch (e) { list = []; }
  S.history = (list instanceof Array) ? list.filter(function (h) {
    return h && (h.d === 'out' || h.d === 'in' || h.d === 'missed') && typeof h.n === 'string';
  }) : [];
  renderHistory();
}

function saveHistory() {
  zv.call('registryWriteString', 'history', 'items', JSON.stringify(S.history));
  zv.call('registryFlush');
}

function addHistory(dir, number, name, note) {
  S.history.unshift({ d: dir, n: String(number || ''), m: String(name || ''), t: new Date().getTime(), x: note || '' });
  if (S.history.length > HISTORY_MAX) { S.history.length = HISTORY_MAX; }
  saveHistory();
  // The list is drawn when it is seen: redrawing a hundred hidden rows on
  // every call only makes garbage.
  if (S.tab === 'Recent') { renderHistory(); }
}

function whenText(ms) {
  var d = new Date(ms), now = new Date();
  if (d.toDateString() === now.toDateString()) { return zv.clock(d); }
  var months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  return d.getDate() + ' ' + months[d.getMonth()];
}

function renderHistory() {
  var box = $('historyList');
  var kept = keptSelection(box);
  while (box.firstChild) { box.removeChild(box.firstChild); }
  var shown = 0;
  S.history.forEach(function (h, idx) {
    if (S.historyFilter === 'missed' && h.d !== 'missed') { return; }
    shown++;
    var row = zv.make('div', 'row history ' + h.d);
    row.id = 'history-' + idx;
    row.appendChild(svg(h.d === 'out' ? ICON_OUT : ICON_IN, 'dir ' + h.d));
    var body = zv.make('div', 'body');
    // A caller who sent no number: said as such, and told, not dialled, when called.
    var number = callerField(h.n);
    var given = callerField(h.m);
    var c = contactForNumber(number);
    var name = given || (c ? c.name : '');
    body.appendChild(zv.make('div', 'name', name || number || 'Unknown caller'));
    var words = { out: 'Outgoing', 'in': 'Incoming', missed: 'Missed' };
    var sub = name ? (number || 'No number') + ' · ' : number ? '' : 'No number · ';
    body.appendChild(zv.make('div', 'sub', sub + (h.x || words[h.d])));
    row.appendChild(body);
    row.appendChild(zv.make('span', 'when', whenText(h.t)));
    var redial = function () { dialEntry(number, given); };
    var btn = callButton(number ? 'Call ' + (name || number) : NO_NUMBER, redial);
    btn.id = 'history-call-' + idx;
    row.appendChild(btn);
    row.setAttribute('data-key', h.t + '\n' + h.d + '\n' + h.n);
    wireEntry(row, redial, number, given);
    box.appendChild(row);
  });
  restoreSelection(box, kept);
  show('historyEmpty', shown === 0);
  zv.text($('historyEmpty'), S.historyFilter === 'missed' ? 'No missed calls.' : 'No calls yet.');
  show('btnClearHistory', S.history.length > 0);
}

/* ---------- settings window ---------- */

function openSettings() {
  if (zv.val('windowExists', 'settings') === true) {
    zv.call('executeJsInWindow', 'settings', '', 'settingsRaise();');
    return;
  }
  var x = zv.val('windowGetPosX'), y = zv.val('windowGetPosY'), w = zv.val('windowGetSizeX');
  var px = (typeof x === 'number' && typeof w === 'number') ? x + w + 8 : -1;
  var py = typeof y === 'number' ? y : -1;
  // The account and system settings group (0x01) is all the window needs.
  var r = zv.call('createWindow', 0x01, 'settings/settings.html', 0, 0, px, py, 0, 'settings');
  if (!r.ok) { setStatus('The settings window could not be opened.', true); }
}

/* ---------- wiring ---------- */

function selectTab(name) {
  S.tab = name;
  ['Keypad', 'Contacts', 'Recent'].forEach(function (t) {
    $('tab' + t).className = 'tab' + (t === name ? ' active' : '');
    show('panel' + t, t === name);
  });
  if (name === 'Contacts') { renderContacts(); }
  if (name === 'Recent') { renderHistory(); }
  if (name === 'Keypad') { fitKeypad(); }
}

function isTextInput(el) {
  if (!el) { return false; }
  var t = el.tagName;
  return t === 'TEXTAREA' || t === 'SELECT' || (t === 'INPUT' && el.type !== 'checkbox');
}

function onKeyDown(ev) {
  var target = ev.target;
  var inDial = target === $('dialField');
  if (!S.loggedIn) { return; }
  if (ev.keyCode === 27) {                       // Esc: hang up or reject
    if (S.call && S.mode >= 2 && S.mode <= 5) { hangup(); ev.preventDefault(); }
    return;
  }
  if (isTextInput(target) && !inDial) { return; }
  if (ev.keyCode === 13 && (inDial || !isTextInput(target)) && target.tagName !== 'BUTTON' && !/\brow\b/.test(target.className)) {
    primaryAction();
    ev.preventDefault();
  } else if (ev.keyCode === 8 && !inDial) {
    var f = $('dialField');
    f.value = f.value.slice(0, -1);
    dialFieldEdited();
    ev.preventDefault();
  }
}

function onKeyPress(ev) {
  if (!S.loggedIn) { return; }
  var target = ev.target;
  var inDial = target === $('dialField');
  if (isTextInput(target) && !inDial) { return; }
  var ch = String.fromCharCode(ev.charCode || ev.which || 0);
  if (!/^[0-9*#]$/.test(ch)) { return; }
  if (S.mode === 2) {                            // in a call digits are DTMF
    pressKey(ch);
    ev.preventDefault();
  } else if (!inDial) {
    pressKey(ch);
    $('dialField').focus();
    ev.preventDefault();
  }
}

function init() {
  zv.initFrame();
  $('loginView').addEventListener('submit', submitLogin);
  $('loginAuto').addEventListener('change', function () { if ($('loginAuto').checked) { $('loginRemember').checked = true; } renderKeepNote(); });
  $('loginRemember').addEventListener('change', function () {
    if (!$('loginRemember').checked) {
      $('loginAuto').checked = false;
      // Nothing is to be kept: the keyring has no part in this log-in.
      if ($('statusLine').textContent === NOT_IN_KEYRING) { setStatus('', false); }
    }
    renderKeepNote();
  });
  window.addEventListener('resize', fitKeypad);
  // A status message that takes a row of its own changes the room left to the keys.
  if (typeof MutationObserver === 'function') {
    new MutationObserver(fitKeypad).observe($('footer'), { childList: true, characterData: true, subtree: true, attributes: true });
  }
  $('btnLogout').addEventListener('click', doLogOut);
  $('btnSettings').addEventListener('click', openSettings);
  $('btnCall').addEventListener('click', primaryAction);
  $('btnBackspace').addEventListener('click', function () { var f = $('dialField'); f.value = f.value.slice(0, -1); dialFieldEdited(); f.focus(); });
  $('dialField').addEventListener('input', dialFieldEdited);
  $('btnAnswer').addEventListener('click', answer);
  $('btnReject').addEventListener('click', hangup);
  $('btnHangup').addEventListener('click', hangup);
  $('btnRedial').addEventListener('click', function () { zv.call('redial'); });
  Array.prototype.forEach.call(document.querySelectorAll('.key'), function (k) {
    // Keys never take the focus, so Enter after a few clicked digits still calls.
    k.addEventListener('mousedown', function (ev) { ev.preventDefault(); });
    k.addEventListener('click', function () { pressKey(k.getAttribute('data-key')); if (S.mode !== 2) { $('dialField').focus(); } });
  });
  ['Keypad', 'Contacts', 'Recent'].forEach(function (t) {
    $('tab' + t).addEventListener('click', function () { selectTab(t); });
  });
  $('contactSearch').addEventListener('input', renderContacts);
  $('btnAddContact').addEventListener('click', function () { editContact(-1); });
  $('contactForm').addEventListener('submit', saveContactForm);
  $('cfCancel').addEventListener('click', closeContactForm);
  $('cfDelete').addEventListener('click', deleteContact);
  Array.prototype.forEach.call(document.querySelectorAll('.seg-btn'), function (b) {
    b.addEventListener('click', function () {
      S.historyFilter = b.getAttribute('data-filter');
      Array.prototype.forEach.call(document.querySelectorAll('.seg-btn'), function (o) { o.className = 'seg-btn' + (o === b ? ' active' : ''); });
      renderHistory();
    });
  });
  $('btnClearHistory').addEventListener('click', function () { S.history = []; saveHistory(); renderHistory(); });
  $('presenceSelect').addEventListener('change', sendPresence);
  $('presenceText').addEventListener('keydown', function (ev) { if (ev.keyCode === 13) { ev.preventDefault(); sendPresence(); $('presenceText').blur(); } });
  $('presenceText').addEventListener('change', sendPresence);
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('keypress', onKeyPress);

  zv.call('setNotificationFlags', 3);
  S.loggedIn = zv.val('isLoggedIn') === true;
  S.voiceOnline = zv.val('isVoipOnline') === true;
  S.chatOnline = zv.val('isChatOnline') === true;
  var mode = zv.val('getDisplayMode');
  S.mode = (typeof mode === 'number' && mode >= 1) ? mode : 1;
  loadPresence();
  fillLoginForm();
  renderAccount();
  loadHistory();
  renderCall();

  var login = zv.val('getCurrentLogin');
  // Remembered, but the keyring did not keep the password (or cannot give it
  // now): no log-in without it, and the form says why it asks.
  var missing = !S.loggedIn && login && login.username && !hasSavedPassword(login) &&
    zv.val('isPasswordStoringEnabled') !== false;
  if (missing) {
    setStatus(login.passwordRefused ? PASSWORD_REFUSED : NOT_IN_KEYRING, false);
    $('loginPass').focus();
  } else if (!S.loggedIn && zv.val('getAutoLoginOnAppStart') === true && login && login.username) {
    doLogIn();
  } else if (S.loggedIn) {
    setStatus(S.voiceOnline ? 'Ready' : 'Connecting to the service…', false);
    if (!S.voiceOnline) { startLoginWait(); }
    $('dialField').focus();
  } else {
    (login && login.username ? $('loginPass') : $('loginUser')).focus();
  }
  if (S.chatOnline) { askPresence(); }
}

init();
