import type { PageProps } from './types';

export function ProcessPage(_props: PageProps) {
  return <div class="page" data-page="process" />;
}
