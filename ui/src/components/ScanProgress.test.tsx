// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import { mount, type Mounted } from '../testing/mount';
import { ScanProgress, type ScanProgressProps } from './ScanProgress';

let shown: Mounted | null = null;
afterEach(() => shown?.unmount());

function show(props: ScanProgressProps) {
  shown = mount(<ScanProgress {...props} />);
  const root = shown.root;
  const text = (selector: string) => root.querySelector(selector)!.textContent;
  const bar = root.querySelector<HTMLElement>('[role="progressbar"]')!;
  return {
    stage: text('.scan-progress-stage'),
    count: text('.scan-progress-count'),
    found: text('.scan-progress-found'),
    percent: bar.getAttribute('aria-valuenow'),
    width: root.querySelector<HTMLElement>('.scan-progress-fill')!.style.width,
  };
}

describe('scan progress', () => {
  it.each([
    ['before the first stage', { stage: null, done: 0, total: 16, foundBytes: 0 }, ['Scanning…', '0/16 done', '0 B found', '0']],
    [
      'a cache stage, by its text',
      { stage: 'scanStage.xcodeCache', done: 5, total: 16, foundBytes: 1536 },
      ['Scanning: Xcode cache', '5/16 done', '1.5 KB found', '31'],
    ],
    [
      'an application, by its name',
      { stage: 'Visual Studio Code', done: 1, total: 3, foundBytes: 2 * 1024 ** 3 },
      ['Scanning: Visual Studio Code', '1/3 done', '2.00 GB found', '33'],
    ],
    ['more finished than expected', { stage: 'scanStage.trash', done: 17, total: 16, foundBytes: 0 }, ['Scanning: Trash', '17/16 done', '0 B found', '100']],
    ['nothing to count', { stage: null, done: 0, total: 0, foundBytes: 0 }, ['Scanning…', '0/0 done', '0 B found', '0']],
  ])('%s', (_why, props, [stage, count, found, percent]) => {
    expect(show(props)).toEqual({ stage, count, found, percent, width: `${percent}%` });
  });
});
