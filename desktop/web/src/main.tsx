import { render } from 'preact';

import { App } from './app';
import './styles/fonts.css';
import './styles/base.css';

const root = document.getElementById('root');
if (root) {
  render(<App />, root);
}
