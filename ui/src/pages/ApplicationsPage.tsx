import type { PageProps } from './types';

export function ApplicationsPage(_props: PageProps) {
  return <div class="page" data-page="applications" />;
}
