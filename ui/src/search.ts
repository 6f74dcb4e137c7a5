// The search boxes of the lists: the query is trimmed and lower-cased, and so is every field it
// is compared with ("editor" finds "Code Editor").

/** The query as the lists compare it; empty means "no search". */
export function searchQuery(text: string): string {
  return text.trim().toLowerCase();
}

/** Whether any of the fields holds the query; every field matches an empty query. */
export function matchesSearch(query: string, fields: Iterable<string>): boolean {
  if (query === '') return true;
  for (const field of fields) {
    if (field.toLowerCase().includes(query)) return true;
  }
  return false;
}
