// @vitest-environment happy-dom
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { expect, it } from 'vitest';
import { pureRow } from './pureRow';

it('a pure row draws again only when one of its props changed, and keeps its own state', () => {
  const draws: string[] = [];
  const Row = pureRow(function Row({ name, mark }: { name: string; mark: number }) {
    const [clicks, setClicks] = useState(0);
    draws.push(name);
    return (
      <button type="button" data-name={name} onClick={() => setClicks(clicks + 1)}>
        {`${name} ${mark} ${clicks}`}
      </button>
    );
  });
  const root = document.createElement('div');
  const show = (marks: Record<string, number>) =>
    act(() => render(<div>{Object.entries(marks).map(([name, mark]) => <Row key={name} name={name} mark={mark} />)}</div>, root));

  show({ a: 1, b: 1 });
  expect(draws).toEqual(['a', 'b']);
  show({ a: 1, b: 2 });
  expect(draws).toEqual(['a', 'b', 'b']);
  show({ b: 2, a: 1 }); // a new order alone draws nothing again
  expect(draws).toEqual(['a', 'b', 'b']);
  act(() => root.querySelector<HTMLButtonElement>('[data-name="a"]')!.click());
  expect(draws).toEqual(['a', 'b', 'b', 'a']);
  expect(root.textContent).toBe('b 2 0a 1 1');
});
