import { Search } from 'lucide-preact';

/** A list's search field: the text as typed; the list trims and lower-cases it. */
export function SearchBox({ value, placeholder, onInput, class: className }: {
  value: string;
  placeholder: string;
  onInput: (text: string) => void;
  class?: string;
}) {
  return (
    <label class={`search-box ${className ?? ''}`}>
      <Search size={14} aria-hidden="true" />
      <input
        type="search"
        value={value}
        placeholder={placeholder}
        aria-label={placeholder}
        onInput={(event) => onInput((event.currentTarget as HTMLInputElement).value)}
      />
    </label>
  );
}
