export const SITE_BASE = "https://orbenna.com";
export const IP_LOOKUP_URL = "https://api.ipify.org";
