import { render } from 'preact';
import { App } from './App';
import { I18nProvider } from './i18n';
import './styles.css';

const root = document.getElementById('root');
if (!root) throw new Error('#root missing');

render(
  <I18nProvider>
    <App />
  </I18nProvider>,
  root,
);
