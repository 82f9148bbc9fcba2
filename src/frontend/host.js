// Where the page runs and how it reaches the local agent: the desktop window
// has the shell's bridge object, the page the agent serves has only HTTP.

export const AGENT_BASE = "http://127.0.0.1:9980";

export function isShellWindow() {
  const shell = window.__SHELL__;
  return Boolean(shell && shell.core && typeof shell.core.invoke === "function");
}

export function shellInvoke(command, args) {
  return window.__SHELL__.core.invoke(command, args);
}

export async function agentJson(path, init) {
  const res = await fetch(AGENT_BASE + path, init);
  return res.json();
}

export function jsonPost(body) {
  return { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
}
