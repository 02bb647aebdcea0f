/*
 * Builds the JavaScript text that puts window.softphone into a frame. JsApiGroupMethodNames turns
 * a bit mask into an ordered list of method names, and JsApiShimScript wraps such a list, the
 * bridge's temporary name, a window number and extra methods into one self-calling script. When it
 * runs, the script takes hold of the bridge object, deletes its global name, and copies just the
 * listed functions from its private table D onto the new object. A page call then goes through the
 * shim's argument tests to the bridge, whose [failed, value] pair is either thrown as an Error or
 * unwrapped. The bridge must already be on window under that name when the script runs.
 */
#include "ui/jsapi/JsApiShim.h"

#include "ui/jsapi/JsLiteral.h"

namespace {

// Names given out whatever the mask is. Each must match a key of D in the shim exactly: a name
// without one becomes a property holding undefined, and calling it throws a TypeError. Two entries
// never reach the bridge: openAuthenticatedUrl just throws, and windowSetTransparency tests its
// window and argument, then returns false. The order of tests inside a method is visible to pages:
// windowSetPos tests its window before its arguments, while windowSetSize does the reverse, so a
// call wrong in both ways reports a different error in each.
const char* const kAlways[] = {
    "startDragging", "getUserAuthString", "getUserProfileDir", "getUserPresence",
    "setChatKeepaliveMode", "setPresence", "isChatOnline", "isVoipOnline",
    "setNotificationFlags", "getNotificationFlags", "getLinkQualityRating", "startResizing",
    "windowGetSizeX", "windowSetSizeY", "windowSetSize", "windowGetPosX", "windowGetPosY",
    "windowSetPos", "windowMinimize", "windowClose", "windowRaise", "windowSetAlwaysOnTop",
    "windowIsAlwaysOnTop", "appIsVisible", "appSetVisible", "dial", "redial", "hangup",
    "answerRingingCall", "openAuthenticatedUrl", "openUrlInExternalBrowser",
    "chatOpenMsgWindow", "log", "executeInternalCommand", "sendDtmf", "openUrlInAnotherWindow",
    "getVersionString", "getMouseScreenPos", "logIn", "logOut", "isLoggedIn",
    "setAutoLoginOnAppStart", "getAutoLoginOnAppStart", "windowExists", "windowSetTransparency",
    "isPasswordStoringEnabled", "disablePasswordStoring", "isPortableInstall",
    "openSystemAudioSettings", "getOsVersion", "getBasePath"};
// Added by bit 0x01. Leaving a group out hides only the names, because the shim's functions still
// hold the whole bridge. setStartAtBoot depends on that: it calls the bridge's isPortableInstall
// first and throws on a portable install before it looks at its arguments. getAudioDevices expects
// four parts from the bridge: three values for the device properties, which stay writable, and a
// list of [name, value] pairs that become read-only properties.
const char* const kAccount[] = {"setUserAccount",   "getCurrentLogin",  "getAudioDevices",
                                "setAudioDevices",  "getProxySettings", "setProxySettings",
                                "changePassword",   "setStartAtBoot",   "getStartAtBoot",
                                "clearUserAccount"};
// Added by bit 0x02. createWindow tests its eight arguments first, then the window, then the path.
// The path test is a plain substring search, so a name such as a..b.html is refused just like
// ../b.html. Numeric arguments are cut to 32-bit integers before they reach the bridge, so a width
// of 300.7 arrives as 300.
const char* const kCreation[] = {"createWindow"};
// Added by bit 0x04, apart from createWindow, so a window can be given either one without the
// other. The shim turns an undefined result into null, so the page never receives undefined from a
// call that succeeds.
const char* const kScript[] = {"executeJsInWindow"};
// Added by bit 0x08. The typed reads share the shim's rdr helper and the typed writes share wrt. A
// read without a default passes has = false together with a zero, false or empty placeholder, so
// the bridge must look at the flag and not at the value. A given default must have the exact type:
// true for registryReadInt throws the usage text, and 3.9 is accepted but cut to 3.
// registryWriteInt cuts its value in the same way, while the Double variants pass the number
// unchanged.
const char* const kRegistry[] = {
    "registryReadInt",   "registryReadBool",    "registryReadDouble",  "registryReadString",
    "registryWriteInt",  "registryWriteBool",   "registryWriteDouble", "registryWriteString",
    "registryFlush",     "guiPluginXmlDeleteNode"};
// Added by bit 0x10. For cacheGetItem and cacheGetItemVersion a null from the bridge is an
// ordinary answer and is passed on as null. Any other value must be a list of [name, value,
// readOnly] entries, from which obj builds the result in list order. cacheGetOnlyUptodateItem
// returns null without asking the bridge.
const char* const kCache[] = {"cacheGetItem", "cacheGetOnlyUptodateItem", "cacheGetItemVersion",
                              "cacheUpdateItem"};

// Takes the table by reference so that its length N is deduced by the compiler. Names can be added
// to a table without keeping a count in step, and passing a bare pointer does not compile.
template <size_t N>
void Append(QStringList& out, const char* const (&names)[N]) {
    // Keeps the table's order and does not look for duplicates. QLatin1String only views the
    // literal, and the list stores its own QString. The names must stay within Latin-1, which
    // plain identifiers do.
    for (const char* n : names) out << QLatin1String(n);
}

// The page-visible behaviour of every method: argument tests in order with
// their exact texts, conversions (x|0 is ToInt32, +x ToNumber, !!x
// ToBoolean), results (null for nothing), and objects built in property order
// with their read-only attributes. Everything the shim relies on is captured
// before any page script runs.
const char kShim[] = R"JS(
(function (n, names, wid, extras) {
'use strict';
delete window[BRIDGE];
var _Error = Error, defProp = Object.defineProperty;
var KEY = (typeof Symbol === 'function' && Symbol['for']) ? Symbol['for']('zorvelin.softphone.window') : '__zorvelinSoftphoneWindow';
function E(t) { throw new _Error(t); }
function R(r) { if (r[0]) throw new _Error(r[1]); return r[1]; }
function V(r) { R(r); return null; }
function W(o) { return o !== null && o !== undefined && (typeof o === 'object' || typeof o === 'function') && o[KEY] === wid; }
function num(v) { return typeof v === 'number'; }
function str(v) { return typeof v === 'string'; }
function bool(v) { return typeof v === 'boolean'; }
function nz(v) { return (v === undefined || v === null) ? null : v; }
function obj(props) {
  var o = {};
  for (var i = 0; i < props.length; i++)
    defProp(o, props[i][0], { value: props[i][1], writable: !props[i][2], enumerable: true, configurable: true });
  return o;
}
function need(self, text) { if (!W(self)) E(text); }
function rdr(name, kind, usage, a) {
  if (a.length < 2 || !str(a[0]) || !str(a[1])) E(usage);
  var has = false, d = kind === 'string' ? '' : (kind === 'boolean' ? false : 0);
  if (a.length === 3) {
    if (typeof a[2] !== kind) E(usage);
    has = true; d = a[2];
  }
  if (name === 'registryReadInt') d = d | 0;
  return R(n[name](a[0], a[1], has, d));
}
function wrt(name, kind, usage, a) {
  if (a.length !== 3 || !str(a[0]) || !str(a[1]) || typeof a[2] !== kind) E(usage);
  var v = a[2];
  if (name === 'registryWriteInt') v = v | 0;
  return V(n[name](a[0], a[1], v));
}
var NOWIN = ': Could not get associated native window object';
var D = {
startDragging: function () { need(this, 'startDragging: could not find associated native window with this js context'); return V(n.startDragging()); },
getUserAuthString: function () { return R(n.getUserAuthString()); },
getUserProfileDir: function () { return R(n.getUserProfileDir()); },
getUserPresence: function () {
  var a = arguments;
  if (a.length !== 1) E('getUserPresence: incorrect number of arguments provided: ' + a.length);
  if (!str(a[0])) E('getUserPresence: argument provided must be of string type');
  return obj(R(n.getUserPresence(a[0])));
},
setChatKeepaliveMode: function () {
  var a = arguments;
  if (a.length !== 3 || !num(a[0]) || !num(a[1]) || !num(a[2])) E('setChatKeepaliveMode: Incorrect number or type of arguments');
  var m = a[0] | 0;
  if (m < 0 || m > 2) E("setChatKeepaliveMode: Incorrect value for the 'mode' parameter");
  return V(n.setChatKeepaliveMode(m, a[1] | 0, a[2] | 0));
},
setPresence: function () {
  var a = arguments;
  if (a.length !== 2 || !num(a[0]) || !str(a[1])) E('setPresence: Wrong parameters supplied, this method requires 2 parameters: presenceCode(int) and presenceMsg:string');
  return V(n.setPresence(a[0] | 0, a[1]));
},
isChatOnline: function () { return R(n.isChatOnline()); },
isVoipOnline: function () { return R(n.isVoipOnline()); },
setNotificationFlags: function () {
  var a = arguments;
  if (a.length !== 1 || !num(a[0])) E('setNotificationFlags: Wrong parameters supplied, this method requires 1 int parameter');
  need(this, 'setNotificationFlags: Could not find an associated window object with this js context');
  return V(n.setNotificationFlags(a[0] | 0));
},
getNotificationFlags: function () { need(this, 'getNotificationFlags: Could not find an associated window object with this js context'); return R(n.getNotificationFlags()); },
getLinkQualityRating: function () { return R(n.getLinkQualityRating()); },
startResizing: function () {
  var a = arguments;
  if (a.length !== 2) E('startResizing: incorect number of arguments provided: ' + a.length);
  if (!num(a[0])) E('startResizing: arguments: 1 must be of integer type');
  if (!num(a[1])) E('startResizing: argument 2 must be of integer type');
  need(this, 'startResizing: Could not get native window object from JS object');
  return V(n.startResizing(a[0] | 0, a[1] | 0));
},
windowGetSizeX: function () { need(this, 'windowGetSizeX' + NOWIN); return R(n.windowGetSizeX()); },
windowSetSizeY: function () { need(this, 'windowSetSizeY' + NOWIN); return R(n.windowSetSizeY()); },
windowSetSize: function () {
  var a = arguments;
  if (a.length !== 2) E('windowSetSize: incorect number of arguments provided, must be 2');
  if (!num(a[0])) E('windowSetSize: argument 1 must be of integer type');
  if (!num(a[1])) E('windowSetSize: argument 2 must be of integer type');
  need(this, 'windowSetSize' + NOWIN);
  return V(n.windowSetSize(a[0] | 0, a[1] | 0));
},
windowGetPosX: function () { need(this, 'windowGetPosX' + NOWIN); return R(n.windowGetPosX()); },
windowGetPosY: function () { need(this, 'windowGetPosY' + NOWIN); return R(n.windowGetPosY()); },
windowSetPos: function () {
  var a = arguments;
  need(this, 'windowSetPos' + NOWIN);
  if (a.length !== 2 || !num(a[0]) || !num(a[1])) E('windowSetPos: This function accepts 2 args: x(int) and y(int)');
  return V(n.windowSetPos(a[0] | 0, a[1] | 0));
},
windowMinimize: function () { need(this, 'windowMinimize' + NOWIN); return V(n.windowMinimize()); },
windowClose: function () { need(this, 'windowClose' + NOWIN); return V(n.windowClose()); },
windowRaise: function () { need(this, 'windowRaise: could not find associated native window with this js context'); return V(n.windowRaise()); },
windowSetAlwaysOnTop: function () {
  var a = arguments;
  if (a.length !== 1) E('windowAlwaysOnTop: incorrect number of arguments');
  if (!num(a[0])) E('windowAlwaysOnTop: argument must be of integer type');
  need(this, 'windowSetAlwaysOnTop' + NOWIN);
  return V(n.windowSetAlwaysOnTop(a[0] | 0));
},
windowIsAlwaysOnTop: function () { need(this, 'windowIsAlwaysOnTop: could not find associated native window with this js context'); return R(n.windowIsAlwaysOnTop()); },
appIsVisible: function () { return R(n.appIsVisible()); },
appSetVisible: function () {
  var a = arguments;
  if (a.length !== 1 || !bool(a[0])) E('appSetVisible: This function accepts one bool argiment');
  return V(n.appSetVisible(a[0]));
},
dial: function () {
  var a = arguments, name = '';
  if (a.length < 1) E('dial: this method requires at least one argument');
  if (!str(a[0])) E('dial: the first argument must be string');
  if (a.length >= 2) { if (!str(a[1])) E('dial: the second argument must be string'); name = a[1]; }
  return V(n.dial(a[0], name));
},
redial: function () { return V(n.redial()); },
hangup: function () { return V(n.hangup()); },
answerRingingCall: function () { return R(n.answerRingingCall()); },
openAuthenticatedUrl: function () { E('openAuthenticatedUrl: Not implemented'); },
openUrlInExternalBrowser: function () {
  var a = arguments;
  if (a.length !== 1) E('openUrlInExternalBrowser: this method requires 1 argument');
  if (!str(a[0])) E('openUrlInExternalBrowser: the argument must be string');
  return V(n.openUrlInExternalBrowser(a[0]));
},
chatOpenMsgWindow: function () {
  var a = arguments;
  if (a.length !== 1) E('chatOpenMsgWindow: this method requires 1 argument');
  if (!str(a[0])) E('chatOpenMsgWindow: the argument must be string');
  return V(n.chatOpenMsgWindow(a[0]));
},
log: function () {
  var a = arguments, v, kind, flags = 0, has = false;
  if (a.length < 1) E('log: this method accepts at least 1 argument');
  v = a[0];
  if (str(v)) kind = 0; else if (num(v)) kind = 1; else if (bool(v)) kind = 2; else if (v === null) kind = 3;
  else E('log: argument type not supported');
  if (a.length >= 2) { if (!num(a[1])) E('log: Argument 2 must be a number'); flags = a[1] | 0; has = true; }
  return V(n.log(kind, kind === 0 ? v : '', kind === 1 ? v : 0, kind === 2 ? v : false, flags, has));
},
executeInternalCommand: function () {
  var a = arguments;
  if (a.length !== 1) E('executeInternalCommand: this method accepts 1 argument');
  if (!str(a[0])) E('executeInternalCommand: argument 1 must be string');
  return R(n.executeInternalCommand(a[0]));
},
sendDtmf: function () {
  var a = arguments;
  if (a.length !== 1) E('sendDtmf: this method accepts 1 argument');
  if (!str(a[0])) E('sendDtmf: argument 1 must be string');
  return R(n.sendDtmf(a[0]));
},
openUrlInAnotherWindow: function () {
  var a = arguments;
  if (a.length !== 3) E('openUrlInAnotherWindow: this method accepts 2 arguments');
  if (!str(a[0])) E('openUrlInAnotherWindow: argument 1 (url) must be string');
  if (!str(a[1])) E('openUrlInAnotherWindow: argument 2 (windowName) must be string');
  if (!str(a[2])) E('openUrlInAnotherWindow: argument 3 (frameName) must be string');
  return V(n.openUrlInAnotherWindow());
},
getVersionString: function () { return R(n.getVersionString()); },
getMouseScreenPos: function () { return obj(R(n.getMouseScreenPos())); },
logIn: function () { return R(n.logIn()); },
logOut: function () { return R(n.logOut()); },
isLoggedIn: function () { return R(n.isLoggedIn()); },
setAutoLoginOnAppStart: function () {
  var a = arguments;
  if (a.length !== 1 || !bool(a[0])) E('setAutologinOnAppStart: this function accepts one bool parameter');
  return V(n.setAutoLoginOnAppStart(a[0]));
},
getAutoLoginOnAppStart: function () { return R(n.getAutoLoginOnAppStart()); },
windowExists: function () {
  var a = arguments;
  if (a.length !== 1 || !str(a[0])) E('windowSetPos: This function accepts 1 string argument');
  return R(n.windowExists(a[0]));
},
windowSetTransparency: function () {
  var a = arguments;
  need(this, 'setTransparency: Could not get associated native window object');
  if (a.length !== 1 || !num(a[0]) || (a[0] | 0) < 0 || (a[0] | 0) > 255) E('setTransparency: incorrect argument; usage: windowSetTransparency(transp: int (0-255))');
  return false;
},
isPasswordStoringEnabled: function () { return R(n.isPasswordStoringEnabled()); },
disablePasswordStoring: function () {
  var a = arguments;
  if (a.length !== 1 || !bool(a[0])) E('disablePasswordStoring: incorrect argument; usage: disablePasswordStoring(disabled:bool)');
  return V(n.disablePasswordStoring(a[0]));
},
isPortableInstall: function () { return R(n.isPortableInstall()); },
openSystemAudioSettings: function () { return V(n.openSystemAudioSettings()); },
getOsVersion: function () { return R(n.getOsVersion()); },
getBasePath: function () { return R(n.getBasePath()); },
setUserAccount: function () {
  var a = arguments;
  if (a.length !== 2 || !str(a[0]) || !str(a[1])) E('setUserAccount: incorrect parameters supplied, usage: setUserAccount(username:string, password:string)');
  return V(n.setUserAccount(a[0], a[1]));
},
getCurrentLogin: function () { return obj(R(n.getCurrentLogin())); },
getAudioDevices: function () {
  var r = R(n.getAudioDevices()), o = {}, i;
  defProp(o, 'inputDevices', { value: r[0], writable: true, enumerable: true, configurable: true });
  defProp(o, 'outputDevices', { value: r[1], writable: true, enumerable: true, configurable: true });
  defProp(o, 'ringDevices', { value: r[2], writable: true, enumerable: true, configurable: true });
  for (i = 0; i < r[3].length; i++)
    defProp(o, r[3][i][0], { value: r[3][i][1], writable: false, enumerable: true, configurable: true });
  return o;
},
setAudioDevices: function () {
  var a = arguments;
  if (a.length !== 3) E('setAudioDevices: this function accepts 3 arguments');
  if (!str(a[0]) || !str(a[1]) || !str(a[2])) E('setAudioDevices: all 3 arguments must be strings');
  return V(n.setAudioDevices(a[0], a[1], a[2]));
},
getProxySettings: function () { return obj(R(n.getProxySettings())); },
setProxySettings: function () {
  var a = arguments;
  if (a.length !== 3) E('setProxySettings: this method accepts 4 arguments');
  if (!bool(a[0])) E('setProxySettings: arg 2 must be bool');
  if (!str(a[1])) E('setProxySettings: arg 3 must be string');
  if (!num(a[2])) E('setProxySettings: arg 4 must be int');
  return V(n.setProxySettings(a[0], a[1], a[2] | 0));
},
changePassword: function () {
  var a = arguments;
  if (a.length !== 2) E('changePassword: this function accepts 2 params');
  if (!str(a[0]) || !str(a[1])) E('changePassword: both params must be strings');
  return V(n.changePassword(a[0], a[1]));
},
setStartAtBoot: function () {
  var a = arguments;
  if (R(n.isPortableInstall())) E('setStartAtBoot: This is a portable install and does not support starting at boot');
  if (a.length !== 1 || !bool(a[0])) E('setStartAtBoot: this function accepts 1 bool param');
  return V(n.setStartAtBoot(a[0]));
},
getStartAtBoot: function () { return R(n.getStartAtBoot()); },
clearUserAccount: function () { return R(n.clearUserAccount()); },
createWindow: function () {
  var a = arguments;
  if (a.length !== 8 || !num(a[0]) || !str(a[1]) || !num(a[2]) || !num(a[3]) || !num(a[4]) || !num(a[5]) || !num(a[6]) || !str(a[7]))
    E('createWindow: Wrong parameters supplied, this method requires 8 parameters: jsAPiToExport(int), htmlToLoad(string), initialWidth(int), initialHeight(int), positionX(int), positionY(int), windowOptions(int), windowName(string)');
  need(this, 'createWindow: Could not find an associated window object with this js context');
  if (a[1] === '') E('createWindow: path to html must not be an empty string');
  if (a[1].indexOf('..') >= 0) E("createWindow: HTML path contains dots, this coud be an attempt to access files outside the application's directory. Operation aborted");
  return V(n.createWindow(a[0] | 0, a[1], a[2] | 0, a[3] | 0, a[4] | 0, a[5] | 0, a[6] | 0, a[7]));
},
executeJsInWindow: function () {
  var a = arguments;
  if (a.length !== 3 || !str(a[0]) || !str(a[1]) || !str(a[2])) E('executeJsInWindow: Wrong parameters supplied, usage: executeJsInWindow(windowName:string, framePath:string, jsProgramCode:string)');
  return nz(R(n.executeJsInWindow(a[0], a[1], a[2])));
},
registryReadInt: function () { return rdr('registryReadInt', 'number', 'registryReadInt: incorrect argument; usage: registryReadInt(keyname:string, varname:string, [defaultVal:int])', arguments); },
registryReadBool: function () { return rdr('registryReadBool', 'boolean', 'registryReadBool: incorrect argument; usage: registryReadBool(keyname:string, varname:string, [defaultVal:bool])', arguments); },
registryReadDouble: function () { return rdr('registryReadDouble', 'number', 'registryReadDouble: incorrect argument; usage: registryReadDouble(keyname:string, varname:string, [defaultVal:double])', arguments); },
registryReadString: function () { return rdr('registryReadString', 'string', 'registryReadString: incorrect argument; usage: registryReadString(keyname:string, varname:string, [defaultVal:string])', arguments); },
registryWriteInt: function () { return wrt('registryWriteInt', 'number', 'registryWriteInt: incorrect argument; usage: (keyname:string, varname:string, value:int)', arguments); },
registryWriteBool: function () { return wrt('registryWriteBool', 'boolean', 'registryWriteBool: incorrect argument; usage: (keyname:string, varname:string, value:boolean)', arguments); },
registryWriteDouble: function () { return wrt('registryWriteDouble', 'number', 'registryWriteDouble: incorrect argument; usage: (keyname:string, varname:string, value:double)', arguments); },
registryWriteString: function () { return wrt('registryWriteString', 'string', 'registryWriteString: incorrect argument; usage: (keyname:string, varname:string, value:string)', arguments); },
registryFlush: function () { return V(n.registryFlush()); },
guiPluginXmlDeleteNode: function () {
  var a = arguments;
  if (a.length !== 1 || !str(a[0])) E('guiPluginXmlDeleteNode: Incorrect number or type of arguments');
  return V(n.guiPluginXmlDeleteNode(a[0]));
},
cacheGetItem: function () {
  var a = arguments, r;
  if (a.length !== 1) E('cacheGetItem: incorect number of arguments provided: ' + a.length);
  if (!str(a[0])) E('cacheGetItem: argument provided must be of string type');
  r = nz(R(n.cacheGetItem(a[0])));
  return r === null ? null : obj(r);
},
cacheGetOnlyUptodateItem: function () { return null; },
cacheGetItemVersion: function () {
  var a = arguments, r;
  if (a.length !== 1 || !str(a[0])) E('cacheGetItemVersion: incorect number or type of arguments provided');
  r = nz(R(n.cacheGetItemVersion(a[0])));
  return r === null ? null : obj(r);
},
cacheUpdateItem: function () {
  var a = arguments;
  if (a.length !== 3 || !str(a[0]) || !num(a[1]) || !str(a[2])) E('cacheUpdateItem: incorrect arguments, usage: cacheUpdateItem(string itemName, int version, string data)');
  return V(n.cacheUpdateItem(a[0], a[1] | 0, a[2]));
}
};
var sp = {}, i;
defProp(sp, KEY, { value: wid });
for (i = 0; i < names.length; i++) sp[names[i]] = D[names[i]];
for (i = 0; i < extras.length; i++) {
  sp[extras[i][0]] = extras[i][1]((function (nm) {
    return function (args) { return nz(R(n.extra(nm, args))); };
  })(extras[i][0]), W, E);
}
window.softphone = sp;
return true;
})
)JS";

}  // namespace

// Chooses the built-in method names for a mask. Bits are tested independently, so groups combine
// freely: 0x03 gives the common names, the account group and createWindow, while 0x05 gives the
// common names, the account group and executeJsInWindow. Bits above 0x10 have no effect here.
QStringList JsApiGroupMethodNames(unsigned int mask) {
    // Starts empty on each call, so the result depends on the mask alone.
    QStringList out;
    // Added without a test, so a mask of 0 still yields a usable softphone object with the common
    // methods.
    Append(out, kAlways);
    // The bit values in these tests must agree with the group marks in JsApiBridge.h. No name
    // occurs in two tables, so the result holds no duplicates for any mask.
    if (mask & 0x01) Append(out, kAccount);
    if (mask & 0x02) Append(out, kCreation);
    // Tested apart from 0x02: a window that may create others does not thereby get to run script
    // in them through this method.
    if (mask & 0x04) Append(out, kScript);
    if (mask & 0x08) Append(out, kRegistry);
    // A new group needs a table, a test of its own bit here, and matching entries in D. Without
    // the entries its names would be present on the page's object but not callable.
    if (mask & 0x10) Append(out, kCache);
    // Names added by a subclass are not part of this list. They reach the script through the
    // extrasLiteral argument of JsApiShimScript.
    return out;
}

// Returns one complete script whose value is true once window.softphone is set. bridgeName is used
// twice, to read the bridge and to delete its global. extrasLiteral is pasted in as code, not
// quoted: it must be a JavaScript array of [name, factory] pairs, and [] when there are none,
// because the shim reads its length. Each factory receives a function that forwards an argument
// array to the bridge's extra(), the window test W and the throwing helper E, and what it returns
// becomes the method. Extras are set last, so one with a built-in name replaces that method.
QString JsApiShimScript(const QString& bridgeName, const QStringList& names, int windowId,
                        const QString& extrasLiteral) {
    // Works on a fresh copy, so the template stays unchanged for the next frame. Within it, x|0
    // drops the fraction before a range is tested: setChatKeepaliveMode accepts 2.9 as mode 2 but
    // rejects 3. NaN becomes 0, and 4294967301 wraps to 5.
    QString shim = QString::fromUtf8(kShim);
    // The searched text must match the template letter for letter. BRIDGE is no JavaScript
    // variable, so if the replacement missed, the shim's first statement would throw and softphone
    // would not be set. The replacement runs before the names and extras are joined on, so their
    // text cannot be altered by it. The delete happens in strict mode, where it throws if the
    // property is not configurable, so the bridge must have been added as a deletable property.
    shim.replace(QLatin1String("window[BRIDGE]"),
                 QStringLiteral("window[") + JsStringLiteral(bridgeName) + ']');
    // JsValueLiteral is handed a list so that the script gets an array, which the shim walks by
    // length and index.
    QVariantList nameList;
    // Order is kept: the shim assigns the methods in this order, which is also the order in which
    // a page sees them when it enumerates softphone. A repeated name would only assign the same
    // function again.
    for (const QString& n : names) nameList << n;
    // The template ends with the closing parenthesis of a function expression, so the argument
    // list joined here calls it at once; a semicolon at the template's end would break that.
    // Arguments are evaluated before the body runs, so window[name] is read before the delete. If
    // the bridge were absent, the script would still return true, and methods would fail only when
    // they used it. The window number is stored on softphone under a hidden key and compared with
    // this, so a detached call such as var f = softphone.windowClose; f() throws.
    return shim + QStringLiteral("(window[") + JsStringLiteral(bridgeName) + QStringLiteral("], ") +
           JsValueLiteral(nameList) + QStringLiteral(", ") + QString::number(windowId) +
           QStringLiteral(", ") + extrasLiteral + QStringLiteral(");");
}
