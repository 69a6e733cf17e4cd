import { describe, expect, it } from 'vitest';
import {
  classifyFailure,
  FAILURE_KIND_SETS,
  failureFor,
  formatFailureDetail,
  normalizeError,
  type Failure,
  type FailureCategory,
} from './failure';

type Row = [title: string, detail: string, action: Failure['action'], tone: Failure['tone']];

function row(failure: Failure): Row {
  return [failure.title, failure.detail, failure.action, failure.tone];
}

describe('normalizeError', () => {
  it.each<[string, unknown, { kind: string; message: string }]>([
    ['a plain message, trimmed', '  当前没有截图。\n', { kind: '', message: '当前没有截图。' }],
    [
      'a JSON record in a string',
      ' {"message":" 额度用完 ","kind":"quota_exceeded"} ',
      { kind: 'quota_exceeded', message: '额度用完' },
    ],
    ['a JSON-looking string that does not parse', '{oops}', { kind: '', message: '{oops}' }],
    ['a JSON record without kind or message', '{"code":7}', { kind: '', message: '' }],
    [
      'an AiError with a null kind',
      { message: '没有识别到文字。', kind: null },
      { kind: '', message: '没有识别到文字。' },
    ],
    [
      'a channel error message',
      { type: 'error', requestId: 'r', message: '请求失败（502）。', kind: 'internal_error' },
      { kind: 'internal_error', message: '请求失败（502）。' },
    ],
    [
      'the nested error record wins',
      { kind: 'outer', message: 'outer', error: { kind: ' rate_limited ', message: 'inner' } },
      { kind: 'rate_limited', message: 'inner' },
    ],
    [
      'an empty nested record falls back to the outer fields',
      { kind: 'forbidden', message: 'outer', error: { code: 1 } },
      { kind: 'forbidden', message: 'outer' },
    ],
    [
      'a blank message gives way to the description',
      { message: '  ', description: ' 说明 ' },
      { kind: '', message: '说明' },
    ],
    ['an exception', new Error('network down'), { kind: '', message: 'network down' }],
    ['null', null, { kind: '', message: '' }],
    ['undefined', undefined, { kind: '', message: '' }],
    ['a number', 42, { kind: '', message: '' }],
    ['a boolean', true, { kind: '', message: '' }],
    ['non-string members', { kind: 5, message: { text: 'x' } }, { kind: '', message: '' }],
  ])('%s', (_name, value, expected) => {
    expect(normalizeError(value)).toEqual(expected);
  });

  it('ends on a record that holds itself and on members that throw', () => {
    const cyclic: Record<string, unknown> = { message: '' };
    cyclic.error = cyclic;
    expect(normalizeError(cyclic)).toEqual({ kind: '', message: '' });

    const hostile = Object.defineProperty({}, 'error', {
      get() {
        throw new Error('no');
      },
    });
    expect(normalizeError(hostile)).toEqual({ kind: '', message: '' });
    expect(failureFor(hostile, 'ai').title).toBe('回答失败');
  });
});

describe('classifyFailure', () => {
  it('puts every kind of the sets in its own category, in any case and with hyphens', () => {
    const all = FAILURE_KIND_SETS.flatMap(([, kinds]) => kinds);
    expect(all).toHaveLength(61);
    expect(new Set(all).size).toBe(61);
    for (const [category, kinds] of FAILURE_KIND_SETS) {
      for (const kind of kinds) {
        expect(classifyFailure(kind, '', 'ai')).toBe(category);
        expect(classifyFailure(` ${kind.toUpperCase().replace(/_/g, '-')} `, '', 'ocr')).toBe(
          category,
        );
      }
    }
  });

  it.each<[string, string, FailureCategory]>([
    // The native side's own kinds.
    ['client_error', '截图内容过大，请缩小截图范围后重试。', 'request'],
    ['invalid_request', '', 'request'],
    ['network_error', '', 'network'],
    ['provider_timeout', '', 'timeout'],
    ['unauthorized', '', 'authentication'],
    ['quota_exceeded', '', 'quota'],
    ['forbidden', '', 'permission'],
    ['image_too_large', '', 'tooLarge'],
    ['rate_limited', '', 'rateLimit'],
    ['Rate-Limited', '', 'rateLimit'],
    ['internal_error', '', 'service'],
    ['empty_response', '', 'empty'],
    ['cancelled', '', 'cancelled'],
    ['canceled', '', 'cancelled'],
    // An unknown kind leaves the decision to the words.
    ['something_new', '请先登录 Kivo。', 'authentication'],
  ])('kind %j with %j is %s', (kind, message, expected) => {
    expect(classifyFailure(kind, message, 'ai')).toBe(expected);
  });

  it.each<[string, FailureCategory]>([
    // The native side's messages that carry no known kind.
    ['请先登录 Kivo。', 'authentication'],
    ['登录已失效，请重新登录。', 'authentication'],
    ['暂时无法连接 Kivo，请检查网络后重试。', 'network'],
    ['请求超时，请稍后重试。', 'timeout'],
    ['请求过于频繁，请稍后重试。', 'rateLimit'],
    ['当前账号暂时无法使用该功能。', 'permission'],
    ['截图内容过大，请缩小截图范围后重试。', 'tooLarge'],
    ['AI 服务暂时不可用，请稍后重试。', 'service'],
    ['没有识别到文字。', 'empty'],
    ['AI 没有返回内容，请重试。', 'empty'],
    ['当前截图格式无效。', 'invalidImage'],
    ['无法读取当前截图。', 'invalidImage'],
    ['无法处理当前截图。', 'invalidImage'],
    ['截图暂时不可用。', 'invalidImage'],
    ['已取消提取文字。', 'cancelled'],
    ['请求失败（502）。', 'request'],
    ['请求标识无效。', 'request'],
    ['当前没有截图。', 'unknown'],
    ['', 'unknown'],
    // Latin words in any case, and the order of the patterns.
    ['Invalid TOKEN', 'authentication'],
    ['Insufficient credit', 'quota'],
    ['Rate-limit hit', 'rateLimit'],
    ['Too Many Requests', 'rateLimit'],
    ['Deadline exceeded', 'timeout'],
    ['DNS lookup failed', 'network'],
    ['Payload Too Large', 'tooLarge'],
    ['Empty response', 'empty'],
    ['Unsupported image', 'invalidImage'],
    ['Blocked by content filter', 'content'],
    ['截图内容无法处理', 'content'],
    ['Safety system', 'content'],
    ['Forbidden', 'permission'],
    ['Provider exploded', 'service'],
    ['User cancelled', 'cancelled'],
    ['上传失败', 'request'],
    ['网络超时', 'timeout'],
    // "." does not cross a line break.
    ['当前账号\n无法使用', 'unknown'],
  ])('message %j is %s', (message, expected) => {
    expect(classifyFailure('', message, 'ai')).toBe(expected);
  });

  it('never reads the words in the copy context, but a known kind still counts', () => {
    expect(classifyFailure('', '暂时无法连接 Kivo，请检查网络后重试。', 'copy')).toBe('request');
    expect(classifyFailure('', '', 'copy')).toBe('request');
    expect(classifyFailure('network_error', '', 'copy')).toBe('network');
  });
});

describe('formatFailureDetail', () => {
  it.each<[string, string]>([
    ['  两行\n\t说明   在此 ', '两行 说明 在此'],
    ['x'.repeat(120), 'x'.repeat(120)],
    ['x'.repeat(121), 'fallback'],
    [`${'x'.repeat(119)}\n\n`, 'x'.repeat(119)],
    [' \n ', 'fallback'],
    ['[object Object]', 'fallback'],
    ['[OBJECT object]', 'fallback'],
  ])('%j → %j', (message, expected) => {
    expect(formatFailureDetail(message, 'fallback')).toBe(expected);
  });

  it('counts UTF-16 code units', () => {
    // 60 characters outside the basic plane are 120 code units; one more is too long.
    expect(formatFailureDetail('😀'.repeat(60), 'f')).toBe('😀'.repeat(60));
    expect(formatFailureDetail(`${'😀'.repeat(60)}a`, 'f')).toBe('f');
  });
});

describe('failureFor', () => {
  const long = '长'.repeat(121);

  it.each<[FailureCategory, unknown, Row]>([
    [
      'network',
      { kind: 'network_error', message: 'x' },
      ['网络连接不可用', '检查网络后重试，当前问题已经保留。', 'retry', 'danger'],
    ],
    [
      'timeout',
      { kind: 'provider_timeout' },
      ['回答超时', '模型本次未能及时返回，当前问题已经保留。', 'retry', 'danger'],
    ],
    [
      'authentication',
      '登录已失效，请重新登录。',
      ['登录已失效', '重新登录后会回到这张截图。', 'login', 'danger'],
    ],
    [
      'quota',
      { kind: 'quota_exceeded' },
      ['AI 额度不足', '当前账号暂无可用额度，请在 Kivo 中检查套餐或额度。', null, 'danger'],
    ],
    [
      'rateLimit',
      { kind: 'rate_limited' },
      ['请求太频繁', '稍等片刻再试，当前问题已经保留。', 'retry', 'danger'],
    ],
    [
      'service',
      { kind: 'internal_error' },
      ['AI 服务暂时不可用', '服务正在忙或配置异常，请稍后重试。', 'retry', 'danger'],
    ],
    [
      'permission',
      '当前账号暂时无法使用该功能。',
      ['当前账号无法使用 AI', '当前账号暂时无法使用该功能。', null, 'danger'],
    ],
    [
      'permission',
      { kind: 'forbidden', message: long },
      ['当前账号无法使用 AI', '请检查账号权限或套餐状态。', null, 'danger'],
    ],
    [
      'content',
      { kind: 'content_filter' },
      ['截图内容无法处理', '换一个截图区域后再试。', 'recapture', 'danger'],
    ],
    [
      'tooLarge',
      '截图内容过大，请缩小截图范围后重试。',
      ['截图或问题内容过多', '缩小截图范围或精简问题后再试。', 'recapture', 'danger'],
    ],
    [
      'invalidImage',
      '无法读取当前截图。',
      ['截图无法读取', '重新截取一个区域后再试。', 'recapture', 'danger'],
    ],
    [
      'empty',
      { kind: 'empty_response', message: 'AI 没有返回内容，请重试。' },
      ['没有收到回答', '模型没有返回有效内容，可以直接重试。', 'retry', 'neutral'],
    ],
    [
      'update',
      { kind: 'client_update_required' },
      ['需要更新 Kivo Rulo', '更新到最新版本后再使用 AI。', null, 'danger'],
    ],
    ['cancelled', { kind: 'cancelled' }, ['已停止回答', '问题仍保留在输入框中。', null, 'neutral']],
    [
      'request',
      { kind: 'client_error', message: '截图内容过大，请缩小截图范围后重试。' },
      ['这次请求无法完成', '截图内容过大，请缩小截图范围后重试。', 'retry', 'danger'],
    ],
    ['request', '请求标识无效。', ['这次请求无法完成', '请求标识无效。', 'retry', 'danger']],
    [
      'request',
      { kind: 'invalid_request', message: '' },
      ['这次请求无法完成', '检查问题或截图后重试。', 'retry', 'danger'],
    ],
    ['unknown', '当前没有截图。', ['回答失败', '当前没有截图。', 'retry', 'danger']],
    ['unknown', { message: '[object Object]' }, ['回答失败', '请稍后重试。', 'retry', 'danger']],
    ['unknown', '{"code":7}', ['回答失败', '请稍后重试。', 'retry', 'danger']],
  ])('question: %s', (category, error, expected) => {
    const failure = failureFor(error, 'ai');
    expect(failure.kind).toBe(category);
    expect(row(failure)).toEqual(expected);
  });

  it.each<[FailureCategory, unknown, Row]>([
    [
      'network',
      { kind: 'network_error' },
      ['网络连接不可用', '检查网络后重新提取。', 'retry', 'danger'],
    ],
    [
      'timeout',
      '请求超时，请稍后重试。',
      ['文字提取超时', '本次处理时间过长，请再试一次。', 'retry', 'danger'],
    ],
    [
      'authentication',
      { kind: 'unauthorized', message: '登录已失效，请重新登录。' },
      ['登录已失效', '重新登录后会回到这张截图。', 'login', 'danger'],
    ],
    [
      'quota',
      '{"error":{"kind":"quota_exceeded"}}',
      ['OCR 额度不足', '当前账号暂无可用额度，请在 Kivo 中检查套餐或额度。', null, 'danger'],
    ],
    [
      'rateLimit',
      { kind: 'too_many_requests' },
      ['请求太频繁', '稍等片刻后再提取。', 'retry', 'danger'],
    ],
    [
      'service',
      { kind: 'model_unavailable' },
      ['OCR 服务暂时不可用', '服务正在忙，请稍后重试。', 'retry', 'danger'],
    ],
    [
      'permission',
      { kind: 'forbidden', message: '无权使用' },
      ['当前账号无法使用 OCR', '无权使用', null, 'danger'],
    ],
    [
      'permission',
      { kind: 'forbidden', message: null },
      ['当前账号无法使用 OCR', '请检查账号权限或套餐状态。', null, 'danger'],
    ],
    [
      'content',
      { kind: 'content_rejected' },
      ['截图内容无法处理', '换一个截图区域后再试。', 'recapture', 'danger'],
    ],
    [
      'tooLarge',
      { kind: 'image_too_large' },
      ['截图范围过大', '缩小截图范围后再提取。', 'recapture', 'danger'],
    ],
    [
      'invalidImage',
      { kind: 'invalid_image' },
      ['截图无法读取', '重新截取一个区域后再试。', 'recapture', 'danger'],
    ],
    [
      'empty',
      { kind: 'empty_response', message: '没有识别到文字。' },
      ['没有识别到文字', '换一个更清晰、范围更集中的截图再试。', 'recapture', 'neutral'],
    ],
    [
      'update',
      { kind: 'update_required' },
      ['需要更新 Kivo Rulo', '更新到最新版本后再使用 OCR。', null, 'danger'],
    ],
    [
      'cancelled',
      { kind: 'cancelled', message: '已取消提取文字。' },
      ['已停止提取', '可以随时重新提取。', null, 'neutral'],
    ],
    [
      'request',
      { kind: 'client_error', message: '当前没有截图。' },
      ['文字提取失败', '当前没有截图。', 'retry', 'danger'],
    ],
    [
      'request',
      { kind: 'client_error', message: '' },
      ['文字提取失败', '检查截图后再试。', 'retry', 'danger'],
    ],
    ['unknown', { kind: null, message: 'boom' }, ['文字提取失败', 'boom', 'retry', 'danger']],
    ['unknown', null, ['文字提取失败', '请稍后重试。', 'retry', 'danger']],
  ])('text extraction: %s', (category, error, expected) => {
    const failure = failureFor(error, 'ocr');
    expect(failure.kind).toBe(category);
    expect(row(failure)).toEqual(expected);
  });

  it.each<[unknown, FailureCategory, Row]>([
    [
      '请先登录 Kivo。',
      'authentication',
      ['登录已失效', '重新登录后可继续选择知识库。', 'login', 'danger'],
    ],
    [
      '暂时无法连接 Kivo，请检查网络后重试。',
      'network',
      ['知识库未加载', 'AI 仍可直接使用；网络恢复后可重试加载。', 'retry', 'neutral'],
    ],
    [
      '当前账号暂时无法使用该功能。',
      'permission',
      ['知识库暂不可用', '当前账号暂时无法使用该功能。', null, 'danger'],
    ],
    [
      { kind: 'cloud_knowledge_quota_exceeded', message: '' },
      'quota',
      ['知识库暂不可用', '请检查云知识库权限或套餐状态。', null, 'danger'],
    ],
    [
      '',
      'unknown',
      ['知识库未加载', 'AI 仍可直接使用；网络恢复后可重试加载。', 'retry', 'neutral'],
    ],
  ])('knowledge list: %j', (error, category, expected) => {
    const failure = failureFor(error, 'knowledge');
    expect(failure.kind).toBe(category);
    expect(row(failure)).toEqual(expected);
  });

  it.each<unknown>([
    '暂时无法连接 Kivo，请检查网络后重试。',
    { kind: 'unauthorized' },
    null,
    '剪贴板被占用',
  ])('copying: %j always gives the same failure', (error) => {
    expect(failureFor(error, 'copy')).toEqual({
      kind: 'request',
      title: '复制失败',
      detail: '系统剪贴板暂时不可用，请再试一次。',
      action: null,
      actionLabel: null,
      tone: 'danger',
    });
  });

  it('labels each action', () => {
    expect(failureFor({ kind: 'network_error' }, 'ai').actionLabel).toBe('重试');
    expect(failureFor({ kind: 'unauthorized' }, 'ai').actionLabel).toBe('重新登录');
    expect(failureFor({ kind: 'invalid_image' }, 'ai').actionLabel).toBe('重新截图');
    expect(failureFor({ kind: 'quota_exceeded' }, 'ai').actionLabel).toBeNull();
  });
});
