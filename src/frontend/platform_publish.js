// Publishing by a mobile host's own publishers. This program publishes through
// the local agent, so on its two hosts (the desktop window and the page the
// agent serves) every function here refuses.

const NOT_SUPPORTED = "the host's own publishers are not available here: posts go through the local agent";

export async function publishOnHost() {
  throw new Error(NOT_SUPPORTED);
}
