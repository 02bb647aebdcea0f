/* Chat window: one conversation. Lines arrive through onChatMessage, our own
   sent lines included (the core echoes them), so sending never draws a line. */
'use strict';

var $ = zv.$;
var MAX_LEN = 500;
var PRESENCE_WORDS = { 1: 'Offline', 2: 'Online', 3: 'Away', 4: 'Extended away', 6: 'Free for chat', 7: 'Do not disturb' };
var partner = '';
var lastDay = '';
var chatOnline = false;

// Codes 0 and below: not known (chat offline, or not in the roster).
function showPresence(code, status) {
  var known = code > 0;
  $('partnerDot').className = 'dot title-dot p' + (known ? code : 0);
  var text = known ? (PRESENCE_WORDS[code] || 'Offline') + (status ? ' · ' + status : '')
                   : chatOnline ? 'Presence unknown' : 'Unknown: chat offline';
  zv.text($('partnerPresence'), text);
  // The strip may cut the text short: the whole of it on hovering.
  $('partnerPresence').title = known || chatOnline ? text : 'Presence unknown: chat is offline';
}

function askPresence() {
  chatOnline = zv.val('isChatOnline') === true;
  var p = partner ? zv.val('getUserPresence', partner) : null;
  showPresence(p && typeof p.presenceCode === 'number' ? p.presenceCode : 0, p ? p.statusMessage : '');
}

function updateCounter() {
  var n = $('chatInput').value.length;
  var c = $('charCount');
  zv.text(c, n + ' / ' + MAX_LEN);
  c.className = n > MAX_LEN ? 'muted over' : 'muted';
  $('btnSend').disabled = n === 0;
}

function send() {
  var box = $('chatInput');
  var text = box.value;
  if (text.replace(/\s+/g, '') === '') { return; }
  var r = zv.call('sendMessage', text);
  // On false the core shows why as a notice; the text stays for another try.
  if (r.ok && r.value === true) { box.value = ''; }
  updateCounter();
  box.focus();
}

function onChatMessage(text, lineType, time) {
  var s = String(text);
  try { s = decodeURIComponent(s); } catch (e) { /* keep the text as it came */ }
  var ms = parseInt(time, 10);
  var when = isNaN(ms) ? new Date() : new Date(ms);
  var day = when.toDateString();
  var list = $('messages');
  if (day !== lastDay) {
    lastDay = day;
    var today = new Date().toDateString() === day;
    var months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
    list.appendChild(zv.make('div', 'day', today ? 'Today' : when.getDate() + ' ' + months[when.getMonth()] + ' ' + when.getFullYear()));
  }
  var kind = lineType === 1 ? 'sent' : lineType === 2 ? 'notice' : 'received';
  var row = zv.make('div', 'msg ' + kind);
  row.appendChild(zv.make('div', 'bubble', s));
  if (kind !== 'notice') { row.appendChild(zv.make('div', 'meta', zv.clock(when))); }
  list.appendChild(row);
  list.scrollTop = list.scrollHeight;
}

function onUserPresenceChange(jid, code, status) {
  if (String(jid).toLowerCase() === partner.toLowerCase()) { showPresence(code | 0, String(status || '')); }
}

// Chat's state (notification bit 1): offline, nothing heard before holds.
function onChatOnlineStateChange(on) {
  if (on) { askPresence(); } else { onChatOfflineError(); }
}
function onChatOfflineError() {
  chatOnline = false;
  showPresence(0, '');
}
function onIaxOnlineStateChange() {}
function onIaxOfflineError() {}

function init() {
  zv.initFrame();
  if (zv.nativeFrame) {
    // No title bar of the page's own: the partner's name and dot lead the strip below it.
    var bar = $('partnerBar');
    bar.insertBefore($('partnerName'), bar.firstChild);
    bar.insertBefore($('partnerDot'), bar.firstChild);
  }
  partner = zv.val('getUsername') || '';
  zv.text($('partnerName'), partner || 'Chat');
  document.title = partner ? 'Chat with ' + partner : 'Chat';
  zv.call('setNotificationFlags', 3);
  askPresence();
  $('chatInput').addEventListener('keydown', function (ev) {
    if (ev.keyCode === 13 && !ev.shiftKey) { ev.preventDefault(); send(); }
    if (ev.keyCode === 27) { zv.call('windowClose'); }
  });
  $('chatInput').addEventListener('input', updateCounter);
  $('btnSend').addEventListener('click', send);
  updateCounter();
  $('chatInput').focus();
}

init();
