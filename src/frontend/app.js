// A minimal stand-in until the web UI lands: it only shows that the module ran.
import { SITE_BASE } from "./config.js";

document.documentElement.dataset.siteBase = SITE_BASE;
