// A notification five minutes before a scheduled post, while the page is open.

const REMINDER_LEAD_MS = 5 * 60 * 1000;
// setTimeout fires at once for delays above 2^31-1 ms (about 24.8 days), so
// longer waits are armed in steps of at most that.
const MAX_TIMER_DELAY_MS = 2 ** 31 - 1;

function armAt(moment, action) {
  const wait = moment - Date.now();
  if (wait > MAX_TIMER_DELAY_MS) setTimeout(() => armAt(moment, action), MAX_TIMER_DELAY_MS);
  else setTimeout(action, Math.max(0, wait));
}

async function showReminder(title) {
  try {
    if (typeof Notification === "undefined") return;
    let permission = Notification.permission;
    if (permission === "default") permission = await Notification.requestPermission();
    if (permission === "granted") new Notification("Напоминание", { body: "Через 5 минут: " + title });
  } catch {
    // A reminder that cannot be shown is dropped.
  }
}

export function scheduleLocalReminder(title, timeMs) {
  if (!Number.isFinite(timeMs)) return;
  const moment = timeMs - REMINDER_LEAD_MS;
  if (moment <= Date.now()) return;
  armAt(moment, () => showReminder(title));
}
