import { describe, expect, it } from 'vitest';
import { hasFeature, mayTerminate, parseFlavor, sidebarPages } from './flavor';

describe('build flavours', () => {
  it.each([
    ['mas', 'mas'],
    ['developer_id', 'developer_id'],
    ['enterprise', 'developer_id'],
    ['MAS', 'developer_id'],
    [null, 'developer_id'],
    [{ flavor: 'mas' }, 'developer_id'],
  ])('reply %j → %s', (reply, flavor) => {
    expect(parseFlavor(reply)).toBe(flavor);
  });

  it.each([
    ['developer_id', 'terminateProcess', true],
    ['developer_id', 'dockerCleanup', true],
    ['developer_id', 'folderGrant', false],
    ['mas', 'folderGrant', true],
    ['mas', 'terminateProcess', false],
    ['mas', 'appGrouping', false],
    ['mas', 'inAppUpdate', false],
  ] as const)('%s has %s: %s', (flavor, feature, expected) => {
    expect(hasFeature(flavor, feature)).toBe(expected);
  });

  it('lets only the full build terminate, and hides Applications from the store build', () => {
    expect(mayTerminate('developer_id')).toBe(true);
    expect(mayTerminate('mas')).toBe(false);
    expect(sidebarPages('developer_id').map((p) => p.id)).toEqual([
      'scan',
      'process',
      'applications',
      'cache',
      'uninstaller',
      'history',
      'settings',
    ]);
    expect(sidebarPages('mas').map((p) => p.id)).toEqual(['scan', 'process', 'cache', 'uninstaller', 'history', 'settings']);
  });
});
