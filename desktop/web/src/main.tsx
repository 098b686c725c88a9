import { render } from 'preact';

// The shared styles come first, so that a screen's own sheet can refine them.
import './styles/fonts.css';
import './styles/looks.css';
import './styles/base.css';
import './styles/pieces.css';
import './styles/frame.css';
import { App } from './app';

const root = document.getElementById('root');
if (root) {
  render(<App />, root);
}
