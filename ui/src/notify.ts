// The notification sent after a cache clean-up that returned a result.
import {
  isNotificationPermissionGranted,
  requestNotificationPermission,
  sendNotification,
} from './bridge';
import { formatBytes } from './format';
import { browserLanguage, DICTIONARIES, resolveLocale, translate } from './i18n/translate';
import { prefEnabled, readLocaleChoice } from './storage';

/**
 * The web view's own decision counts when it has one; while it is undecided the platform
 * is asked. Shared with the Settings page's notification switch.
 */
export async function notificationPermissionGranted(): Promise<boolean> {
  const decided = typeof Notification === 'undefined' ? 'default' : Notification.permission;
  if (decided !== 'default') return decided === 'granted';
  return (await isNotificationPermissionGranted()) === true;
}

export interface CleanOutcome {
  /** Measured reclaimed bytes; null when the gain could not be measured. */
  reclaimedBytes: number | null;
  /** Number of items that succeeded. */
  succeeded: number;
}

export async function notifyCleanComplete(outcome: CleanOutcome): Promise<void> {
  try {
    if (!prefEnabled('notifyOnCleanComplete')) return;
    if (!(await notificationPermissionGranted())) {
      if ((await requestNotificationPermission()) !== 'granted') return;
    }
    // Written in the language stored now, which may differ from the one rendered.
    const dictionary = DICTIONARIES[resolveLocale(readLocaleChoice(), browserLanguage())];
    const title = translate(dictionary, 'cache.notifyTitle');
    const body =
      outcome.reclaimedBytes !== null
        ? translate(dictionary, 'cache.notifyBody', {
            size: formatBytes(outcome.reclaimedBytes),
            count: outcome.succeeded,
          })
        : translate(dictionary, 'cache.notifyBodyUnmeasured', { count: outcome.succeeded });
    await sendNotification(title, body);
  } catch (err) {
    // A notification is a courtesy: its failure (no notification service, say) is logged and
    // never disturbs the clean-up result.
    console.warn('发送清理通知失败', err);
  }
}
