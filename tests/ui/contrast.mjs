// The contrast of an element's text against everything it may be drawn on,
// as WCAG measures it, and axe-core run in a page.

import { join } from "node:path";
import { readFileSync } from "node:fs";

import { REPO_ROOT } from "./harness.mjs";

// WCAG AA for normal text.
export const MIN_CONTRAST = 4.5;

// Runs in the page: the lowest contrast ratio of the element's text colour
// against what is under it. The translucent backgrounds of its ancestors are
// laid over the first opaque one; a gradient counts with every colour along
// it (each pair of neighbouring stops sampled), so text on a gradient must
// read over all of it.
export function worstContrastInPage(selector) {
  const SAMPLES = 20;
  const parse = (text) => {
    const parts = text.match(/[\d.]+/g).map(Number);
    return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
  };
  const mix = (from, to, t) => ({
    r: from.r + (to.r - from.r) * t, g: from.g + (to.g - from.g) * t,
    b: from.b + (to.b - from.b) * t, a: from.a + (to.a - from.a) * t,
  });
  const over = (top, ground) => ({
    r: top.r * top.a + ground.r * (1 - top.a),
    g: top.g * top.a + ground.g * (1 - top.a),
    b: top.b * top.a + ground.b * (1 - top.a),
    a: 1,
  });
  const gradientColours = (image) => {
    const stops = (image.match(/rgba?\([^)]*\)/g) ?? []).map(parse);
    const colours = [];
    for (let i = 0; i + 1 < stops.length; i += 1) {
      for (let k = 0; k <= SAMPLES; k += 1) colours.push(mix(stops[i], stops[i + 1], k / SAMPLES));
    }
    return stops.length === 1 ? stops : colours;
  };
  const element = document.querySelector(selector);
  if (!element) throw new Error(`no ${selector}`);
  // Each layer is the list of colours that part of the element may lie on at that depth.
  const layers = [];
  for (let node = element; node; node = node.parentElement) {
    const style = getComputedStyle(node);
    const colour = parse(style.backgroundColor);
    const image = style.backgroundImage.includes("gradient") ? gradientColours(style.backgroundImage) : [];
    if (colour.a > 0 || image.length) layers.push({ colour, image });
    if (colour.a === 1) break;
  }
  let grounds = [{ r: 255, g: 255, b: 255, a: 1 }];
  for (const { colour, image } of layers.reverse()) {
    const under = grounds.map((ground) => (colour.a > 0 ? over(colour, ground) : ground));
    grounds = image.length ? under.flatMap((ground) => image.map((top) => over(top, ground))) : under;
  }
  const luminance = ({ r, g, b }) => {
    const linear = (value) => {
      const c = value / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  };
  const ratioOver = (text, ground) => {
    const [light, dark] = [luminance(over(text, ground)), luminance(ground)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
  };
  const colourText = getComputedStyle(element).color;
  const text = parse(colourText);
  return { colour: colourText, ratio: Math.min(...grounds.map((ground) => ratioOver(text, ground))) };
}

const AXE_SOURCE = readFileSync(join(REPO_ROOT, "node_modules", "axe-core", "axe.min.js"), "utf8");
// WCAG 2.1 A and AA, and axe's best practices.
const AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"];

// axe-core's violations of impact "serious" or "critical" on the page as it
// shows now, each as "rule: targets (summary)".
export async function seriousAxeViolations(page) {
  await page.evaluate((source) => {
    if (!window.axe) (0, eval)(source);
  }, AXE_SOURCE);
  const violations = await page.evaluate(async (tags) => {
    const result = await window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] });
    return result.violations.map((rule) => ({
      id: rule.id,
      impact: rule.impact,
      nodes: rule.nodes.map((node) => `${node.target.join(" ")} (${node.failureSummary?.split("\n").slice(1).join(" ").trim()})`),
    }));
  }, AXE_TAGS);
  return violations
    .filter((rule) => rule.impact === "serious" || rule.impact === "critical")
    .map((rule) => `${rule.id}: ${rule.nodes.join("; ")}`);
}
