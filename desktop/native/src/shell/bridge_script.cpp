/*
 * Makes a fresh page key, writes it into the injected bridge script, and later checks the key each
 * command carries against it. The script keeps the key in its closure and sends it with every
 * invoke, so only calls made through this script carry the matching key.
 */
#include "shell/bridge_script.h"

#include <algorithm>

#include "quenvor/uuid.h"

namespace quenvor::desktop {

namespace {

constexpr std::string_view kKeyPlaceholder = "@PAGE_KEY@";

// invoke resolves with reply.ok unless the parsed reply is an object with its own error member,
// which rejects. A post or parse failure rejects with its message as text. dispatch drops a once
// callback before calling it, and ignores an unknown callback id.
constexpr std::string_view kScript = R"js((() => {
  'use strict';
  // Only an HTML document gets the bridge: an image or a text shown as a page has no use
  // for it.
  if (document.contentType !== 'text/html') return;
  const key = '@PAGE_KEY@';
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
      sent = post({ cmd, args, key });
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

}  // namespace

std::string new_page_key() {
  // Two version 4 identifiers: 244 random bits from the kernel's generator.
  std::string key = Uuid::new_v4().to_string() + Uuid::new_v4().to_string();
  // Removing the four dashes from each 36-character identifier leaves 32 digits each, 64 in all.
  std::erase(key, '-');
  return key;
}

std::string bridge_script(std::string_view page_key) {
  std::string script(kScript);
  // Hexadecimal digits only, so the key cannot end its string literal.
  const bool hex = std::ranges::all_of(
      page_key, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  // A key with any other character is written as empty. That page then posts an empty key, which
  // never matches a non-empty page key.
  script.replace(script.find(kKeyPlaceholder), kKeyPlaceholder.size(), hex ? page_key : "");
  return script;
}

bool is_page_key(std::string_view page_key, std::string_view offered) {
  // An empty page key never matches. A length mismatch returns at once; only the content
  // comparison takes constant time.
  if (page_key.empty() || offered.size() != page_key.size()) return false;
  unsigned char difference = 0;
  // Every byte pair is XORed and ORed in before deciding: "ab" against "ac" leaves 1 and fails.
  for (std::size_t i = 0; i < page_key.size(); ++i)
    difference |= static_cast<unsigned char>(page_key[i] ^ offered[i]);
  return difference == 0;
}

}  // namespace quenvor::desktop
