/** The figures above a list: each a label and its value; `name` marks the value for tests. */
export function Totals({ items, class: className }: {
  items: ReadonlyArray<{ name: string; label: string; value: string | number }>;
  class?: string;
}) {
  return (
    <dl class={`totals ${className ?? ''}`}>
      {items.map((item) => (
        <div key={item.name}>
          <dt>{item.label}</dt>
          <dd data-total={item.name}>{item.value}</dd>
        </div>
      ))}
    </dl>
  );
}
