// Recording stand-in for the page object, evaluated in each frame before the
// page's scripts. Only the method groups of the window's mask exist (their
// names, cfg.names, come from the real object's own list), and
// arguments are type-checked the way the real object checks them, so a page
// that calls a method its window lacks or passes a wrong type fails here too.
(function (cfg) {
  var extras = { main: ['notifyLogoutComplete', 'updateContactlist', 'getDisplayMode', 'startUpdater', 'getChatDomain'],
                 chat: ['sendMessage', 'getUsername'], none: [] };
  // Argument kinds: s string, n number, b boolean; '?' optional; a list ending in '!' takes exactly that many.
  var sig = {
    getUserPresence: 's!', setPresence: 'ns!', setNotificationFlags: 'n!', startResizing: 'nn!', windowSetSize: 'nn!',
    windowSetPos: 'nn!', appSetVisible: 'b!', dial: 'ss?', chatOpenMsgWindow: 's!', executeInternalCommand: 's!',
    sendDtmf: 's!', setAutoLoginOnAppStart: 'b!', windowExists: 's!', disablePasswordStoring: 'b!',
    setUserAccount: 'ss', setAudioDevices: 'sss!', setProxySettings: 'bsn', changePassword: 'ss!', setStartAtBoot: 'b!',
    createWindow: 'nsnnnnns!', executeJsInWindow: 'sss!', registryReadInt: 'ssn?', registryReadBool: 'ssb?',
    registryReadDouble: 'ssn?', registryReadString: 'sss?', registryWriteInt: 'ssn!', registryWriteBool: 'ssb!',
    registryWriteDouble: 'ssn!', registryWriteString: 'sss!', updateContactlist: 's!', sendMessage: 's!'
  };
  var kinds = { s: 'string', n: 'number', b: 'boolean' };
  var calls = [];
  var reg = cfg.registry || {};
  var ret = cfg.returns || {};
  var throws = cfg.throws || {};

  function check(name, args) {
    var s = sig[name];
    if (!s) { return; }
    var exact = s.charAt(s.length - 1) === '!';
    var spec = s.replace('!', '');
    var need = 0, i, k = [];
    for (i = 0; i < spec.length; i++) {
      if (spec.charAt(i + 1) === '?') { k.push(spec.charAt(i)); i++; } else { k.push(spec.charAt(i)); need = k.length; }
    }
    if (args.length < need || (exact && args.length !== k.length)) { throw new Error(name + ': wrong number of arguments: ' + args.length); }
    for (i = 0; i < k.length && i < args.length; i++) {
      if (typeof args[i] !== kinds[k[i]]) { throw new Error(name + ': argument ' + (i + 1) + ' must be ' + kinds[k[i]]); }
    }
  }

  function regKey(a) { return a[0] + '/' + a[1]; }
  var handlers = {
    registryReadInt: function (a) { return regKey(a) in reg ? reg[regKey(a)] : (a.length === 3 ? a[2] : 0); },
    registryReadBool: function (a) { return regKey(a) in reg ? reg[regKey(a)] : (a.length === 3 ? a[2] : false); },
    registryReadDouble: function (a) { return regKey(a) in reg ? reg[regKey(a)] : (a.length === 3 ? a[2] : 0); },
    registryReadString: function (a) { return regKey(a) in reg ? reg[regKey(a)] : (a.length === 3 ? a[2] : ''); },
    registryWriteInt: function (a) { reg[regKey(a)] = a[2] | 0; return null; },
    registryWriteBool: function (a) { reg[regKey(a)] = a[2]; return null; },
    registryWriteDouble: function (a) { reg[regKey(a)] = a[2]; return null; },
    registryWriteString: function (a) { reg[regKey(a)] = a[2]; return null; }
  };

  // The groups of the window's mask, as the real object's list gives them.
  var names = (cfg.names || []).concat(extras[cfg.extras || 'none']);

  var sp = {};
  names.forEach(function (n) {
    sp[n] = function () {
      var a = Array.prototype.slice.call(arguments);
      calls.push({ m: n, a: a });
      check(n, a);
      if (throws[n]) { throw new Error(throws[n]); }
      if (handlers[n]) { return handlers[n](a); }
      return (n in ret) ? JSON.parse(JSON.stringify(ret[n])) : null;
    };
  });
  window.softphone = sp;
  // The frame kind a real window gives its pages ("native" or "skinned").
  if (cfg.frame) { Object.defineProperty(window, 'zvFrame', { value: cfg.frame }); }
  window.__standin = { calls: calls, reg: reg, ret: ret, throws: throws };
})
