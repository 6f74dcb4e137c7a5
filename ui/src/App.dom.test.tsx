// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from './App';
import { mount, type Mounted } from './testing/mount';

const afterFirstFrame = () =>
  act(() => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0))));
const hosts = (root: HTMLElement) => [...root.querySelectorAll<HTMLElement>('[data-page-host]')];

let mounted: Mounted | undefined;
afterEach(() => mounted?.unmount());

describe('the frame at start-up', () => {
  it('draws the shown page first and creates the hidden ones right after the first frame', async () => {
    mounted = mount(<App />);
    const { root, ipc } = mounted;
    expect(hosts(root)).toHaveLength(7);
    const filled = () => hosts(root).filter((host) => host.childElementCount > 0).map((host) => host.dataset.pageHost);
    expect(filled()).toEqual(['scan']);
    // Each hidden page's start-up work, which waits with it.
    const startUp = ['list_all_processes', 'list_applications', 'scan_cache', 'scan_installed_apps', 'get_whitelist'];
    const started = () => startUp.filter((command) => ipc.argsOf(command).length > 0);
    expect(started()).toEqual([]);

    await afterFirstFrame();
    await mounted.settle();
    // Every page is created and has started its work; the hidden ones draw nothing of their
    // lists, and most nothing at all.
    expect(started()).toEqual(startUp);
    expect(ipc.argsOf('scan_cache')).toHaveLength(1);
    expect(filled()).not.toContain('process');
    expect(root.querySelectorAll('.proc-row, .app-row')).toHaveLength(0);
    expect(hosts(root).filter((host) => !host.hidden).map((host) => host.dataset.pageHost)).toEqual(['scan']);
  });

  it('keeps the shown page as it was when the others join', async () => {
    mounted = mount(<App />);
    const before = mounted.root.querySelector('[data-page-host="scan"] > *');
    await afterFirstFrame();
    await mounted.settle();
    expect(mounted.root.querySelector('[data-page-host="scan"] > *')).toBe(before);
  });
});
