import { render } from 'preact';

import { App } from './app';
import './styles/fonts.css';
import './styles/looks.css';
import './styles/base.css';
import './styles/frame.css';

const root = document.getElementById('root');
if (root) {
  render(<App />, root);
}
