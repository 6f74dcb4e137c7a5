import type { PageProps } from '../types';
import './cache.css';

export function CachePage(_props: PageProps) {
  return <div class="page page-cache" data-page="cache" />;
}
