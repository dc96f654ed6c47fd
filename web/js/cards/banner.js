// The banner, the tab title and the favicon: one state for all three.

import { $ } from '../dom.js';
import { matchView } from '../match.js';
import { faviconUrl, statusView } from '../status.js';
import { retrySeconds } from './indicator.js';

export function bannerCard({ table, connection, online }, { hadToken }) {
  const banner = $('banner');
  const headline = $('banner-headline');
  const mode = $('banner-mode');
  const detail = $('banner-detail');
  const clock = $('banner-clock');
  const clockLabel = $('banner-clock-label');
  const clockTime = $('banner-clock-time');
  const clockSuffix = $('banner-clock-suffix');
  const favicon = $('favicon');

  return {
    render() {
      const view = statusView({
        online: online(),
        connection: { state: connection.state, retrySeconds: retrySeconds(connection), hadToken: hadToken() },
        table,
        match: matchView(table),
        hasValues: table.keys().length > 0,
      });
      banner.dataset.look = view.look;
      headline.textContent = view.headline;
      mode.textContent = view.mode;
      detail.textContent = view.detail;
      clock.hidden = view.clock === null;
      clockLabel.textContent = view.clock?.label ?? '';
      clockTime.textContent = view.clock?.time ?? '';
      clockSuffix.textContent = view.clock?.suffix ?? '';
      if (document.title !== view.title) document.title = view.title;
      if (favicon.dataset.look !== view.look || !favicon.href.startsWith('data:image/svg')) {
        favicon.dataset.look = view.look;
        favicon.href = faviconUrl(view.look);
      }
    },
  };
}
