import type { PageProps } from '../types';
import './applications.css';

export function ApplicationsPage(_props: PageProps) {
  return <div class="page page-applications" data-page="applications" />;
}
