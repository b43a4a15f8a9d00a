// The page side of the script bridge, in two scripts injected into each
// window's top frame before any page script runs, and only into documents
// of the application's own schemes.
//
// The messenger runs in a script world of its own: only that world sees the
// native message handler, so no script of a page (nor of any frame inside
// it, whatever its origin) can post to the handler itself. It holds the
// webview's token for this page load and forwards the calls that the page's
// script hands it on its document.
//
// The page's script defines window.__TOVEL__:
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

constexpr const char* kMessengerScript = R"JS((function () {
  "use strict";
  if (@SCHEMES@.indexOf(location.protocol) < 0) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovel;
  if (!handler) return;
  var TOKEN = "@TOKEN@";
  document.addEventListener("@EVENT@", function (e) {
    if (typeof e.detail === "string") handler.postMessage({ token: TOKEN, call: e.detail });
  });
})();
)JS";

constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (window.__TOVEL__ || @SCHEMES@.indexOf(location.protocol) < 0) return;
  var CHANNEL_BASE = @BASE@;
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent;
  var stringify = JSON.stringify;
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
    dispatch.call(doc, new Custom("@EVENT@", { detail: stringify(message) }));
  }

  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var message = { id: id, cmd: String(cmd), headers: {} };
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
          message.json = stringify(args === undefined ? {} : args);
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

// Runs first in every frame's document of the application's own schemes:
// a copy framed by a page that is not local content (or whose framing page
// cannot be told) stops before any of its own scripts runs, so no other
// page can run the interface inside itself.
constexpr const char* kFrameGuardScript = R"JS((function () {
  "use strict";
  if (window.top === window) return;
  var own = @SCHEMES@;
  var framedByOwn = false;
  try {
    var ancestors = location.ancestorOrigins;
    framedByOwn = !!ancestors && ancestors.length > 0;
    for (var i = 0; framedByOwn && i < ancestors.length; i++) {
      var origin = String(ancestors[i]);
      framedByOwn = own.some(function (p) { return origin.indexOf(p + "//") === 0; });
    }
  } catch (e) {
    framedByOwn = false;
  }
  if (framedByOwn) return;
  window.stop();
  throw new Error("this page is not shown inside another site");
})();
)JS";

}  // namespace

namespace {

constexpr const char* kCallEvent = "tovel-bridge-call";

std::string with(std::string s, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) s.replace(at, key.size(), value);
  }
  return s;
}

// ["tovel:", ...]: location.protocol of the documents the bridge serves.
std::string protocols(const std::vector<std::string>& schemes) {
  std::string out = "[";
  for (const auto& s : schemes) {
    if (out.size() > 1) out += ",";
    out += "\"" + s + ":\"";
  }
  return out + "]";
}

}  // namespace

std::string bridge_messenger_script(const std::string& token, const std::vector<std::string>& local_schemes) {
  return with(kMessengerScript, {{"@SCHEMES@", protocols(local_schemes)}, {"@TOKEN@", token}, {"@EVENT@", kCallEvent}});
}

std::string bridge_script(std::uint32_t channel_base, const std::vector<std::string>& local_schemes) {
  return with(kBridgeScript,
              {{"@SCHEMES@", protocols(local_schemes)}, {"@BASE@", std::to_string(channel_base)}, {"@EVENT@", kCallEvent}});
}

std::string frame_guard_script(const std::vector<std::string>& local_schemes) {
  return with(kFrameGuardScript, {{"@SCHEMES@", protocols(local_schemes)}});
}

}  // namespace tovel::desktop
