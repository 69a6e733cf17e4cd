import { fireEvent, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { makeFailure } from './failure';
import { FailureNotice } from './FailureNotice';

describe('FailureNotice', () => {
  it('shows the icon, title, detail and the action button that runs the handler', () => {
    const onAction = vi.fn();
    const failure = makeFailure('network', '网络连接不可用', '检查网络后重新提取。', 'retry');
    const { container } = render(<FailureNotice failure={failure} onAction={onAction} />);
    const notice = container.firstElementChild as HTMLElement;
    expect(notice.tagName).toBe('SECTION');
    expect(notice.className).toBe('failure-notice');
    expect(notice.getAttribute('role')).toBe('alert');
    expect([...notice.children].map((child) => child.tagName.toLowerCase())).toEqual([
      'svg',
      'div',
      'button',
    ]);
    expect(notice.querySelector('svg')?.getAttribute('aria-hidden')).toBe('true');
    expect(notice.querySelector('.failure-copy strong')?.textContent).toBe('网络连接不可用');
    expect(notice.querySelector('.failure-copy span')?.textContent).toBe('检查网络后重新提取。');
    const button = notice.querySelector('button') as HTMLButtonElement;
    expect([button.type, button.textContent]).toEqual(['button', '重试']);
    fireEvent.click(button);
    expect(onAction).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['an action but no handler', makeFailure('empty', 't', 'd', 'recapture', 'neutral'), false],
    ['no action but a handler', makeFailure('quota', 't', 'd', null), true],
  ])('shows no button with %s', (_name, failure, withHandler) => {
    const { container } = render(
      <FailureNotice failure={failure} onAction={withHandler ? () => {} : undefined} />,
    );
    expect(container.querySelector('button')).toBeNull();
  });

  it('marks the neutral tone', () => {
    const failure = makeFailure('cancelled', '已停止提取', '可以随时重新提取。', null, 'neutral');
    const { container } = render(<FailureNotice failure={failure} />);
    expect(container.firstElementChild?.className).toBe('failure-notice neutral');
  });
});
