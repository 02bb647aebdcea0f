/* Title bar, resize grips and small helpers shared by every page.
   The window tells its pages the kind of its frame before their scripts run
   (the read-only global zvFrame, "native" or "skinned"). Under a native
   frame the window manager draws the title bar and the borders, so the page
   leaves out its own (the class frame-native on the root element); skinned,
   or where the window does not say, the page draws them. */
var zv = (function () {
  'use strict';

  function $(id) { return document.getElementById(id); }

  var nativeFrame = typeof zvFrame === 'string' && zvFrame === 'native';
  // Set at once, before the first layout: no title bar flashes up and goes.
  if (nativeFrame && !/\bframe-native\b/.test(document.documentElement.className)) {
    document.documentElement.className += (document.documentElement.className ? ' ' : '') + 'frame-native';
  }

  // Calls a softphone method; returns {ok, value, error} and never throws, so
  // one refused call can't stop the page.
  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (typeof softphone !== 'object' || !softphone || typeof softphone[name] !== 'function') {
      return { ok: false, value: null, error: 'missing' };
    }
    try {
      return { ok: true, value: softphone[name].apply(softphone, args), error: '' };
    } catch (e) {
      return { ok: false, value: null, error: (e && e.message) ? String(e.message) : String(e) };
    }
  }

  function val(name) {
    var r = call.apply(null, arguments);
    return r.ok ? r.value : null;
  }

  function text(el, s) { el.textContent = (s === null || s === undefined) ? '' : String(s); }

  function make(tag, cls, content) {
    var e = document.createElement(tag);
    if (cls) { e.className = cls; }
    if (content !== undefined) { text(e, content); }
    return e;
  }

  // Said wherever a password was taken but the keyring would not keep it.
  var NOT_KEPT = 'your password could not be saved in this computer\'s keyring, ' +
    'so it will be kept only until Zorvelin closes.';

  // lead: what did take ("Saved"); without one the sentence stands alone.
  function notKept(lead) {
    return lead ? lead + ', but ' + NOT_KEPT : NOT_KEPT.charAt(0).toUpperCase() + NOT_KEPT.slice(1);
  }

  // Storing is on and a password is held, but the keyring did not keep it
  // (missing, locked, or its prompt was cancelled).
  function passwordNotKept() {
    var login = val('getCurrentLogin');
    return !!(login && login.hasPassword === true && login.passwordStored === false) &&
      val('isPasswordStoringEnabled') !== false;
  }

  function pad2(n) { return (n < 10 ? '0' : '') + n; }

  function clock(d) { return pad2(d.getHours()) + ':' + pad2(d.getMinutes()); }

  function initFrame() {
    var bar = $('titlebar');
    if (bar) {
      bar.addEventListener('mousedown', function (ev) {
        if (ev.button !== 0 || ev.target.closest && ev.target.closest('button')) { return; }
        if (ev.target.tagName === 'BUTTON' || (ev.target.parentNode && ev.target.parentNode.tagName === 'BUTTON')) { return; }
        call('startDragging');
        ev.preventDefault();
      });
    }
    var min = $('btnMinimize');
    if (min) { min.addEventListener('click', function () { call('windowMinimize'); }); }
    var close = $('btnClose');
    if (close) { close.addEventListener('click', function () { call('windowClose'); }); }
    // [h, v]: 1 left/top edge, 2 right/bottom edge, 0 that axis stays.
    var grips = { gripLeft: [1, 0], gripRight: [2, 0], gripBottom: [0, 2], gripBottomLeft: [1, 2], gripBottomRight: [2, 2] };
    Object.keys(grips).forEach(function (id) {
      var g = $(id);
      if (!g) { return; }
      g.addEventListener('mousedown', function (ev) {
        if (ev.button !== 0) { return; }
        call('startResizing', grips[id][0], grips[id][1]);
        ev.preventDefault();
      });
    });
    document.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });
  }

  return { $: $, call: call, val: val, text: text, make: make, pad2: pad2, clock: clock, initFrame: initFrame,
           notKept: notKept, passwordNotKept: passwordNotKept, nativeFrame: nativeFrame };
})();

function onWindowActivate() { document.body.className = document.body.className.replace(/\binactive\b/g, '').trim(); }
function onWindowDeactivate() { if (!/\binactive\b/.test(document.body.className)) { document.body.className += ' inactive'; } }
