// A test-only page: it puts the shared pieces and drawings on window so the
// browser tests can drive them. It is built by its own configuration into a
// test folder and never into the page's build.
import { drawEmblemFrame, emblemAnimated, emblemStill, setUpEmblem, stateEmblem } from '../../src/drawing/emblem';
import { drawLightPrint } from '../../src/drawing/lightprint';
import { hashBytes } from '../../src/pieces/actions';
import { openSidePanel, paintLightPrints } from '../../src/pieces/dom';
import { lightPrintFigure, lightPrintStrip, sidePanel } from '../../src/pieces/fragments';
import { brandMark, screenHeader } from '../../src/pieces/layout';
import { render } from 'preact';

const pieces = {
  drawEmblemFrame,
  emblemAnimated,
  emblemStill,
  setUpEmblem,
  stateEmblem,
  drawLightPrint,
  hashBytes,
  openSidePanel,
  paintLightPrints,
  lightPrintFigure,
  lightPrintStrip,
  sidePanel,
  brandMark,
  screenHeader,
  render,
};

declare global {
  interface Window {
    pieces: typeof pieces;
  }
}

window.pieces = pieces;
document.body.dataset.ready = '1';
