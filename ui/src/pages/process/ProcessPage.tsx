import type { PageProps } from '../types';
import './process.css';

export function ProcessPage(_props: PageProps) {
  return <div class="page page-process" data-page="process" />;
}
