#include "shell/bridge_script.h"

namespace quenvor::desktop {

std::string_view bridge_script() {
  return R"js((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quenvor;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;
  const define = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  const asText = (error) =>
    typeof error === 'string' ? error : String(error && error.message !== undefined ? error.message : error);

  const callbacks = new Map();
  let nextCallback = 1;

  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    let sent;
    try {
      sent = post({ cmd, args });
    } catch (error) {
      reject(asText(error));
      return;
    }
    sent.then((text) => {
      let reply;
      try {
        reply = parse(text);
      } catch (error) {
        reject(asText(error));
        return;
      }
      if (reply !== null && typeof reply === 'object' && hasOwn.call(reply, 'error')) reject(reply.error);
      else resolve(reply === null || typeof reply !== 'object' ? undefined : reply.ok);
    }, (error) => reject(asText(error)));
  });

  const transformCallback = (fn, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: Boolean(once) });
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };

  const dispatch = (id, message) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(parse(message));
  };

  define('__QUENVOR_IPC__', Object.freeze({ invoke, transformCallback, unregisterCallback }));
  define('__QUENVOR_IPC_DISPATCH__', dispatch);
  define('__QUENVOR_SHELL__', true);
})();
)js";
}

}  // namespace quenvor::desktop
