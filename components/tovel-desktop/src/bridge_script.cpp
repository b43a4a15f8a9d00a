// The page side of the script bridge, injected into each window's top frame
// before any page script runs. It defines window.__TOVEL__:
//   invoke(cmd, args?, { headers? }) -> Promise   (args: an object, or bytes
//       (ArrayBuffer / typed array) for a raw body)
//   new Channel(onmessage)                        (passed inside args; reaches
//       the native side as "__CHANNEL__:{id}")
//   listen(event, handler) -> Promise<unlisten>, emit(event, payload),
//   emitTo(label, event, payload)
// Native code answers through _answer (_answerBytes for a raw byte answer,
// which resolves as an ArrayBuffer), _event and _channel.
#include "bridge_script.h"

namespace tovel::desktop {

namespace {

constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (window.__TOVEL__) return;
  var TOKEN = "@TOKEN@";
  var CHANNEL_BASE = @BASE@;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovel;
  var nextCall = 1;
  var pending = new Map();
  var nextChannel = 0;
  var channels = new Map();
  var listeners = new Map();

  function toBase64(bytes) {
    var out = "";
    var chunk = 0x8000;
    for (var i = 0; i < bytes.length; i += chunk) {
      out += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    }
    return btoa(out);
  }

  function post(message) {
    if (!handler) throw new Error("the native bridge is not available");
    handler.postMessage(message);
  }

  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var message = { token: TOKEN, id: id, cmd: String(cmd), headers: {} };
      var headers = options && options.headers;
      if (headers) {
        var entries = typeof Headers !== "undefined" && headers instanceof Headers
          ? Array.from(headers.entries()) : Object.entries(headers);
        entries.forEach(function (kv) { message.headers[String(kv[0]).toLowerCase()] = String(kv[1]); });
      }
      try {
        if (args instanceof ArrayBuffer) {
          message.raw = toBase64(new Uint8Array(args));
        } else if (ArrayBuffer.isView(args)) {
          message.raw = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
        } else {
          message.json = JSON.stringify(args === undefined ? {} : args);
        }
        pending.set(id, { resolve: resolve, reject: reject });
        post(message);
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  }

  function Channel(onmessage) {
    this.id = CHANNEL_BASE + (nextChannel++ % 0x100000);
    this.onmessage = typeof onmessage === "function" ? onmessage : function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return "__CHANNEL__:" + this.id; };
  Channel.prototype.close = function () { channels.delete(this.id); };

  function listen(event, fn) {
    var name = String(event);
    var set = listeners.get(name);
    var first = !set;
    if (first) { set = new Set(); listeners.set(name, set); }
    set.add(fn);
    var unlisten = function () {
      var s = listeners.get(name);
      if (!s) return Promise.resolve();
      s.delete(fn);
      if (s.size > 0) return Promise.resolve();
      listeners.delete(name);
      return invoke("plugin:event|unlisten", { event: name });
    };
    return (first ? invoke("plugin:event|listen", { event: name }) : Promise.resolve()).then(function () { return unlisten; },
      function (e) { set.delete(fn); if (set.size === 0) listeners.delete(name); throw e; });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
  }
  function emitTo(label, event, payload) {
    return invoke("plugin:event|emit_to", { target: String(label), event: String(event), payload: payload === undefined ? null : payload });
  }

  function _answer(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }
  // A raw byte answer arrives as Base64 and resolves as an ArrayBuffer.
  function _answerBytes(id, b64) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    var bin = atob(b64);
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    p.resolve(bytes.buffer);
  }
  function _event(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (fn) {
      try { fn({ event: name, payload: payload }); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  function _channel(id, message) {
    var c = channels.get(id);
    if (!c) return;
    try { c.onmessage(message); } catch (e) { setTimeout(function () { throw e; }); }
  }

  Object.defineProperty(window, "__TOVEL__", {
    value: Object.freeze({ invoke: invoke, Channel: Channel, listen: listen, emit: emit, emitTo: emitTo,
                           _answer: _answer, _answerBytes: _answerBytes, _event: _event, _channel: _channel }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

}  // namespace

std::string bridge_script(const std::string& token, std::uint32_t channel_base) {
  std::string s = kBridgeScript;
  auto put = [&s](const std::string& key, const std::string& value) {
    auto at = s.find(key);
    if (at != std::string::npos) s.replace(at, key.size(), value);
  };
  put("@TOKEN@", token);
  put("@BASE@", std::to_string(channel_base));
  return s;
}

}  // namespace tovel::desktop
