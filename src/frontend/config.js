// Fixed addresses of the page. The window and the agent serve this file with
// the two base lines below rewritten to the service and lookup addresses the
// program is set to; everything else is built on them.
export const SITE_BASE = "https://orbenna.com";
export const IP_LOOKUP_URL = "https://api.ipify.org";

export const AGENT_API_BASE = SITE_BASE + "/api/agent";
export const AGENT_TASKS_URL = AGENT_API_BASE + "/tasks";
export const AGENT_COMPLETE_URL = AGENT_API_BASE + "/task/complete";
export const AGENT_REGISTER_URL = AGENT_API_BASE + "/register";
export const AUTH_LOGIN_URLS = [SITE_BASE + "/content/auth/login", SITE_BASE + "/api/content/auth/login"];
export const LOGS_URL = SITE_BASE + "/api/logs";
export const APP_VERSION = "1.0.20";

// Pages of the service that the UI links to.
export const PRIVACY_URL = SITE_BASE + "/legal/shared/privacy";
export const LEGAL_URL = SITE_BASE + "/legal/publication";
export const REGISTER_URL = SITE_BASE + "/content/auth/register";
export const RESET_PASSWORD_URL = SITE_BASE + "/content/auth/reset-password";
export const CONTENT_FACTORY_URL = SITE_BASE + "/content/factory";
