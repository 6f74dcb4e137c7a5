import { loadErrorText, opErrorText, toCommandError, type CommandError } from '../errors';
import type { I18n } from '../i18n';
import { useI18n } from '../i18n';

/**
 * A page's message, kept as how to write it rather than as text, so that it follows a change
 * of language like every other text on the page.
 */
export interface Line {
  render: (i18n: I18n) => string;
}

export const line = (render: (i18n: I18n) => string): Line => ({ render });

/** A failed action, as the pages show it: "opError.<kind>" around the error's text. */
export function opErrorLine(err: unknown): Line {
  const cause = toCommandError(err);
  return line((i) => opErrorText(cause, i.tText));
}

/** A failed load: always the "failed" wording. */
export const loadErrorLine = (err: CommandError): Line => line((i) => loadErrorText(err, i.tText));

/** The success line and the error line (marked as an alert) under a page's controls. */
export function MessageLines({ success, error }: { success: Line | null; error: Line | null }) {
  const i18n = useI18n();
  if (!success && !error) return null;
  return (
    <div class="message-lines">
      {success ? (
        <p class="message-line message-success" role="status">
          {success.render(i18n)}
        </p>
      ) : null}
      {error ? (
        <p class="message-line message-error" role="alert">
          {error.render(i18n)}
        </p>
      ) : null}
    </div>
  );
}
