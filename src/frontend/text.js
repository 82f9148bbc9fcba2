// How the page puts errors, sizes and missing values into words.

// The usual text of an error in this engine: its name, ": " and its message.
export function errorText(error) {
  return String(error);
}

// An error whose message is written for the user and is shown as it stands,
// without the engine's name in front.
export class NoticeError extends Error {
  toString() {
    return this.message;
  }
}

const SIZE_UNITS = ["Б", "КБ", "МБ", "ГБ"];

// A byte count in binary units with one decimal in the Russian form: "66,7 МБ", "32 МБ".
export function formatSize(bytes) {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const rounded = Math.round(value * 10) / 10;
  const shown = Number.isInteger(rounded) ? String(rounded) : rounded.toFixed(1).replace(".", ",");
  return `${shown} ${SIZE_UNITS[unit]}`;
}

export function present(value) {
  return value !== undefined && value !== null && value !== "";
}
