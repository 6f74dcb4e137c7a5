import type { PageProps } from './types';

export function CachePage(_props: PageProps) {
  return <div class="page" data-page="cache" />;
}
