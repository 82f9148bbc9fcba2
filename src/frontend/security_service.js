// Encryption of the values the page keeps in local storage (the login
// marker) under a key of the page's own, with Web Crypto's AES-256-GCM.

export const ENC_PREFIX = "vl1:";

const KEY_STORAGE_NAME = "vl_master_aes256_b64";
const KEY_BYTES = 32;
const NONCE_BYTES = 12;
const TAG_BITS = 128;

function bytesToBase64(bytes) {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// Throws on text that is not base64.
function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

let unusableKeyListener = null;

// Tells `listener` (given the reason as text) whenever a stored key could not
// be used and was replaced by a new one; what the old key sealed is lost then.
export function onUnusableKey(listener) {
  unusableKeyListener = listener;
}

// The 32 bytes of a stored key, or the reason why it is no key.
function decodeStoredKey(stored) {
  let raw;
  try {
    raw = base64ToBytes(stored.trim());
  } catch {
    return { reason: "не base64" };
  }
  if (raw.length !== KEY_BYTES) return { reason: `${raw.length} байт вместо ${KEY_BYTES}` };
  return { raw };
}

function importKey(raw) {
  return crypto.subtle.importKey("raw", raw, { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
}

// The stored key; when it is absent or cannot be used, 32 new random bytes
// are stored in its place and used. Replacing an unusable key is reported to
// the listener once: the next call finds the new key.
async function tokenKey() {
  const stored = localStorage.getItem(KEY_STORAGE_NAME);
  let reason = null;
  if (stored !== null) {
    const decoded = decodeStoredKey(stored);
    if (decoded.raw) {
      try {
        return await importKey(decoded.raw);
      } catch (error) {
        // Another call may have replaced the key while this import ran.
        if (localStorage.getItem(KEY_STORAGE_NAME) !== stored) return tokenKey();
        reason = `не импортируется: ${error}`;
      }
    } else {
      reason = decoded.reason;
    }
  }
  const raw = crypto.getRandomValues(new Uint8Array(KEY_BYTES));
  localStorage.setItem(KEY_STORAGE_NAME, bytesToBase64(raw));
  if (reason !== null && unusableKeyListener) unusableKeyListener(reason);
  return importKey(raw);
}

export async function encryptToken(text) {
  const plain = text == null ? "" : String(text);
  if (plain === "" || plain.startsWith(ENC_PREFIX)) return plain;
  const key = await tokenKey();
  const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  const sealed = await crypto.subtle.encrypt(
    { name: "AES-GCM", iv: nonce, tagLength: TAG_BITS }, key, new TextEncoder().encode(plain));
  const joined = new Uint8Array(NONCE_BYTES + sealed.byteLength);
  joined.set(nonce, 0);
  joined.set(new Uint8Array(sealed), NONCE_BYTES);
  return ENC_PREFIX + bytesToBase64(joined);
}

// A value without the prefix is an older plain value and comes back as it is.
export async function decryptToken(stored) {
  const value = stored == null ? "" : String(stored);
  if (value === "" || !value.startsWith(ENC_PREFIX)) return value;
  const joined = base64ToBytes(value.slice(ENC_PREFIX.length));
  if (joined.length < NONCE_BYTES + 1) throw new Error("ciphertext too short");
  const key = await tokenKey();
  const plain = await crypto.subtle.decrypt(
    { name: "AES-GCM", iv: joined.subarray(0, NONCE_BYTES), tagLength: TAG_BITS }, key,
    joined.subarray(NONCE_BYTES));
  return new TextDecoder().decode(plain);
}

const SecurityService = { encryptToken, decryptToken, ENC_PREFIX, onUnusableKey };
export default SecurityService;
