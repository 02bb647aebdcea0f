/* Settings window: audio devices, account options, password change, proxy. */
'use strict';

var $ = zv.$;

function note(id, msg, ok) {
  var el = $(id);
  zv.text(el, msg);
  el.className = 'note grow ' + (ok ? 'ok' : 'err');
}

/* ---------- audio ---------- */

function fillDevices(sel, names, selected) {
  while (sel.firstChild) { sel.removeChild(sel.firstChild); }
  (names || []).forEach(function (n, i) {
    var o = document.createElement('option');
    o.value = String(n);
    zv.text(o, n);
    if (i === selected) { o.selected = true; }
    sel.appendChild(o);
  });
  sel.disabled = !names || names.length === 0;
}

function loadAudio() {
  var d = zv.val('getAudioDevices');
  if (!d) { note('audioNote', 'The sound devices could not be listed.', false); return; }
  fillDevices($('audioInput'), d.inputDevices, d.selectedInputDev);
  fillDevices($('audioOutput'), d.outputDevices, d.selectedOutputDev);
  fillDevices($('audioRing'), d.ringDevices, d.selectedRingDev);
  var noInput = !(d.inputDevices && d.inputDevices.length), noOutput = !(d.outputDevices && d.outputDevices.length);
  // Nothing to choose: nothing to save either.
  $('audioSave').disabled = noInput && noOutput;
  if (noInput && noOutput) {
    note('audioNote', 'No sound device found. Connect a headset and reopen Settings.', false);
  } else if (noInput) {
    note('audioNote', 'No microphone found: the other side will not hear you.', false);
  } else if (noOutput) {
    note('audioNote', 'No speaker found: you will not hear the other side.', false);
  }
}

function saveAudio() {
  var r = zv.call('setAudioDevices', $('audioInput').value, $('audioOutput').value, $('audioRing').value);
  note('audioNote', r.ok ? 'Saved' : 'Not saved: ' + r.error, r.ok);
}

/* ---------- account ---------- */

function loadAccount() {
  var login = zv.val('getCurrentLogin');
  var user = login && typeof login.username === 'string' ? login.username : '';
  zv.text($('accountUser'), user || 'no account');
  $('rememberPassword').checked = zv.val('isPasswordStoringEnabled') !== false;
  $('autoLogin').checked = zv.val('getAutoLoginOnAppStart') === true;
  var portable = zv.val('isPortableInstall') === true;
  $('startAtBootRow').className = 'check' + (portable ? ' hidden' : '');
  $('startAtBoot').checked = zv.val('getStartAtBoot') === true;
  $('forgetAccount').disabled = !user;
}

function accountChange(what) {
  var r;
  if (what === 'remember' || what === 'auto') {
    var on = what === 'remember' ? $('rememberPassword').checked : $('autoLogin').checked;
    r = what === 'remember' ? zv.call('disablePasswordStoring', !on) : zv.call('setAutoLoginOnAppStart', on);
    // Both need the password kept; a keyring that is missing, locked or whose
    // prompt was cancelled keeps the choice but not the password.
    if (r.ok && on && zv.passwordNotKept()) {
      r = { ok: false, text: zv.notKept('Saved') };
    }
  } else {
    var wanted = $('startAtBoot').checked;
    r = zv.call('setStartAtBoot', wanted);
    // A switch that did not take (the autostart entry could not be written
    // or removed) is told as such; the box shows what holds.
    if (r.ok && zv.val('getStartAtBoot') !== wanted) {
      r = { ok: false, error: 'the start at log-in entry could not be changed (see the log).' };
    }
  }
  // Auto-login needs the password stored and switches storing on: show what holds now.
  loadAccount();
  var el = $('accountNote');
  zv.text(el, r.ok ? 'Saved' : (r.text || 'Not saved: ' + r.error));
  el.className = 'note ' + (r.ok ? 'ok' : 'err');
}

function forgetAccount() {
  var btn = $('forgetAccount');
  // Two clicks instead of a modal question.
  if (btn.getAttribute('data-armed') !== '1') {
    btn.setAttribute('data-armed', '1');
    zv.text(btn, 'Forget the account and its data?');
    return;
  }
  btn.removeAttribute('data-armed');
  zv.text(btn, 'Forget this account');
  var r = zv.call('clearUserAccount');
  var el = $('accountNote');
  zv.text(el, r.ok && r.value === true ? 'The account and its data were removed from this computer.' : 'The account could not be removed.');
  el.className = 'note ' + (r.ok && r.value === true ? 'ok' : 'err');
  loadAccount();
}

/* ---------- password ---------- */

function changePassword(ev) {
  ev.preventDefault();
  var oldPw = $('pwOld').value, newPw = $('pwNew').value, again = $('pwNew2').value;
  if (!oldPw || !newPw) { note('pwNote', 'Fill in the current and the new password.', false); return; }
  if (newPw !== again) { note('pwNote', 'The two new passwords differ.', false); $('pwNew2').focus(); return; }
  var r = zv.call('changePassword', oldPw, newPw);
  if (r.ok) {
    $('pwOld').value = $('pwNew').value = $('pwNew2').value = '';
    // As the log-in form says it: the next start would ask for it.
    if (zv.passwordNotKept()) { note('pwNote', zv.notKept('Password changed'), false); }
    else { note('pwNote', 'Password changed', true); }
  } else if (/AUTHFAIL/.test(r.error)) {
    note('pwNote', 'The current password is not right.', false);
    $('pwOld').focus();
  } else if (/NOACCOUNT/.test(r.error)) {
    note('pwNote', 'Log in first: there is no account on this computer.', false);
  } else {
    note('pwNote', 'The password was not changed: ' + r.error, false);
  }
}

/* ---------- proxy ---------- */

function proxyFields() {
  var auto = $('proxyAuto').checked;
  $('proxyHost').disabled = auto;
  $('proxyPort').disabled = auto;
}

function loadProxy() {
  var p = zv.val('getProxySettings');
  if (!p) { return; }
  $('proxyAuto').checked = p.proxyAutodetect === true;
  $('proxyHost').value = p.httpsProxyHost || '';
  $('proxyPort').value = p.httpsProxyPort ? String(p.httpsProxyPort) : '';
  proxyFields();
}

function saveProxy() {
  var auto = $('proxyAuto').checked;
  var host = $('proxyHost').value.replace(/^\s+|\s+$/g, '');
  var portText = $('proxyPort').value.replace(/^\s+|\s+$/g, '');
  var port = 0;
  if (!auto && host) {
    if (!/^\d{1,5}$/.test(portText) || +portText < 1 || +portText > 65535) {
      note('proxyNote', 'The port is a number from 1 to 65535.', false);
      $('proxyPort').focus();
      return;
    }
    port = +portText;
  }
  var r = zv.call('setProxySettings', auto, host, port);
  note('proxyNote', r.ok ? 'Saved' : 'Not saved: ' + r.error, r.ok);
}

/* Called by the main window when Settings is asked for again. */
function settingsRaise() {
  zv.call('windowRaise');
  loadAccount();
}

function init() {
  zv.initFrame();
  zv.text($('version'), zv.val('getVersionString') || '');
  loadAudio();
  loadAccount();
  loadProxy();
  $('audioSave').addEventListener('click', saveAudio);
  $('rememberPassword').addEventListener('change', function () { accountChange('remember'); });
  $('autoLogin').addEventListener('change', function () { accountChange('auto'); });
  $('startAtBoot').addEventListener('change', function () { accountChange('boot'); });
  $('forgetAccount').addEventListener('click', forgetAccount);
  $('passwordForm').addEventListener('submit', changePassword);
  $('proxyAuto').addEventListener('change', proxyFields);
  $('proxySave').addEventListener('click', saveProxy);
  document.addEventListener('keydown', function (ev) { if (ev.keyCode === 27) { zv.call('windowClose'); } });
}

init();
