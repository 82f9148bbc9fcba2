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

// The stored key when it is 32 bytes, else 32 new random bytes stored in its
// place. A stored value that is not base64 makes this fail, and with it every
// encryption and decryption.
async function tokenKey() {
  const stored = localStorage.getItem(KEY_STORAGE_NAME);
  let raw = stored === null ? null : base64ToBytes(stored.trim());
  if (!raw || raw.length !== KEY_BYTES) {
    raw = crypto.getRandomValues(new Uint8Array(KEY_BYTES));
    localStorage.setItem(KEY_STORAGE_NAME, bytesToBase64(raw));
  }
  return crypto.subtle.importKey("raw", raw, { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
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

const SecurityService = { encryptToken, decryptToken, ENC_PREFIX };
export default SecurityService;
