// The global layer comes first so that each view's own rules, loaded after it,
// win over it at equal specificity.
import './styles/global.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installDragRegions } from './bridge/native';
import { PageRoot } from './PageRoot';

installDragRegions();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <PageRoot />
    </StrictMode>,
  );
}
