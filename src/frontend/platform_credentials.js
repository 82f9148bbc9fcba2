// Channel keys kept by a mobile host's own key store. This program keeps them
// in the local agent's vault instead, so on its two hosts (the desktop window
// and the page the agent serves) every function here refuses.

const NOT_SUPPORTED = "the host's own key store is not available here: channel keys live in the local agent";

export async function saveHostCredentials() {
  throw new Error(NOT_SUPPORTED);
}

export async function loadHostCredentials() {
  throw new Error(NOT_SUPPORTED);
}
