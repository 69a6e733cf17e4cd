// How the action panel turns a failure (a rejected command, an "error" message on
// the answer channel) into a notice: a category from the error's kind, or from
// words of its message when no known kind came with it, then the texts of that
// category in the context where the failure arose. The native side's messages are
// Chinese sentences and the word patterns below are written to recognise them, so
// their wording is part of this contract.

export type FailureCategory =
  | 'authentication'
  | 'quota'
  | 'rateLimit'
  | 'timeout'
  | 'network'
  | 'service'
  | 'permission'
  | 'content'
  | 'tooLarge'
  | 'invalidImage'
  | 'empty'
  | 'update'
  | 'cancelled'
  | 'request'
  | 'unknown';

export type FailureAction = 'retry' | 'login' | 'recapture';

export type FailureTone = 'danger' | 'neutral';

/** Where the failure arose: a question, a text extraction, the knowledge list, copying text. */
export type FailureContext = 'ai' | 'ocr' | 'knowledge' | 'copy';

export interface Failure {
  kind: FailureCategory;
  title: string;
  detail: string;
  action: FailureAction | null;
  actionLabel: string | null;
  tone: FailureTone;
}

export interface NormalizedError {
  kind: string;
  message: string;
}

/** The error kinds of each category, tried in this order; no kind is in two sets. */
export const FAILURE_KIND_SETS: ReadonlyArray<readonly [FailureCategory, readonly string[]]> = [
  [
    'authentication',
    [
      'unauthorized',
      'unauthenticated',
      'authentication_required',
      'auth_expired',
      'token_expired',
      'invalid_token',
    ],
  ],
  [
    'quota',
    [
      'quota_exceeded',
      'member_quota_empty',
      'member_quota_insufficient_for_request',
      'cloud_knowledge_quota_exceeded',
    ],
  ],
  ['rateLimit', ['rate_limited', 'rate_limit', 'too_many_requests']],
  ['timeout', ['provider_timeout', 'request_timeout', 'timeout', 'gateway_timeout']],
  ['network', ['network_error', 'model_network_error', 'offline', 'connection_error']],
  [
    'service',
    [
      'internal_error',
      'provider_error',
      'provider_not_configured',
      'provider_auth_error',
      'provider_quota_exhausted',
      'model_unavailable',
      'service_unavailable',
      'cloud_knowledge_unavailable',
      'cloud_knowledge_upload_failed',
      'cloud_knowledge_processing_failed',
      'cloud_knowledge_index_failed',
    ],
  ],
  [
    'permission',
    [
      'forbidden',
      'entitlement_denied',
      'permission_denied',
      'cloud_knowledge_permission_denied',
      'cloud_knowledge_membership_required',
      'cloud_knowledge_membership_expired',
      'cloud_knowledge_read_only',
      'cloud_knowledge_retention_expired',
    ],
  ],
  ['content', ['provider_content_filter', 'content_filter', 'content_rejected']],
  [
    'tooLarge',
    ['context_length_exceeded', 'payload_too_large', 'image_too_large', 'request_too_large'],
  ],
  [
    'invalidImage',
    ['invalid_image', 'image_invalid', 'unsupported_image', 'image_artifact_invalid'],
  ],
  ['empty', ['empty_response', 'no_text', 'no_content']],
  ['update', ['client_update_required', 'update_required']],
  ['cancelled', ['cancelled', 'canceled']],
  ['request', ['invalid_request', 'provider_invalid_request', 'client_error']],
];

/**
 * Word patterns for failures without a known kind, searched in the lower-cased
 * message in this order (which differs from the order of the kind sets).
 */
export const FAILURE_MESSAGE_PATTERNS: ReadonlyArray<readonly [FailureCategory, RegExp]> = [
  ['authentication', /登录已失效|请先登录|重新登录|token|unauthor/u],
  ['quota', /额度|配额|余额不足|quota|credit|balance/u],
  ['rateLimit', /请求过于频繁|请求过多|稍后再试|限流|rate.?limit|too many/u],
  ['timeout', /超时|timeout|deadline/u],
  ['network', /网络|无法连接|连接 kivo|connection|offline|dns/u],
  ['tooLarge', /截图内容过大|内容过多|问题过长|payload|too large|context length/u],
  ['empty', /没有识别到文字|没有返回内容|没有收到回答|empty response|no text/u],
  [
    'invalidImage',
    /截图格式无效|无法读取当前截图|无法处理当前截图|截图暂时不可用|invalid image|unsupported image/u,
  ],
  ['content', /内容过滤|内容无法处理|content.?filter|safety/u],
  ['permission', /无权|权限|当前账号.*无法使用|forbidden|permission/u],
  ['service', /服务暂时不可用|服务器暂时|内部错误|provider|service unavailable/u],
  ['cancelled', /取消|cancel/u],
  ['request', /无效|失败/u],
];

const kEmptyError: NormalizedError = { kind: '', message: '' };

/** A detail longer than this does not fit one notice line and gives way to the fallback. */
export const kMaxDetailLength = 120;

function normalizeValue(value: unknown, seen: Set<object>): NormalizedError {
  if (typeof value === 'string') {
    const text = value.trim();
    if (text.startsWith('{') && text.endsWith('}')) {
      let parsed: unknown;
      let parsedOk = false;
      try {
        parsed = JSON.parse(text);
        parsedOk = true;
      } catch {
        // Not JSON after all: the text is the message.
      }
      if (parsedOk) return normalizeValue(parsed, seen);
    }
    return { kind: '', message: text };
  }
  if (typeof value !== 'object' || value === null) return kEmptyError;
  // A record that contains itself through `error` would otherwise never end.
  if (seen.has(value)) return kEmptyError;
  seen.add(value);
  const record = value as Record<string, unknown>;
  const inner = record.error;
  if (typeof inner === 'object' && inner !== null) {
    const nested = normalizeValue(inner, seen);
    if (nested.kind !== '' || nested.message !== '') return nested;
  }
  const kind = typeof record.kind === 'string' ? record.kind.trim() : '';
  let message = '';
  if (typeof record.message === 'string' && record.message.trim() !== '') {
    message = record.message.trim();
  } else if (typeof record.description === 'string') {
    message = record.description.trim();
  }
  return { kind, message };
}

/**
 * Any failure value to {kind, message}: a message string (possibly holding a JSON
 * record), an `AiError`, a channel "error" message, an exception. Never throws.
 */
export function normalizeError(value: unknown): NormalizedError {
  try {
    return normalizeValue(value, new Set());
  } catch {
    // A getter that throws on an exotic object: classify it as unreadable.
    return kEmptyError;
  }
}

/** The category: a known kind wins over the message's words. */
export function classifyFailure(
  kind: string,
  message: string,
  context: FailureContext,
): FailureCategory {
  const normalizedKind = kind.trim().toLowerCase().replace(/-/g, '_');
  for (const [category, kinds] of FAILURE_KIND_SETS) {
    if (kinds.includes(normalizedKind)) return category;
  }
  // A copy fails only at the clipboard; its message says nothing the user can act on.
  if (context === 'copy') return 'request';
  const text = message.toLowerCase();
  for (const [category, pattern] of FAILURE_MESSAGE_PATTERNS) {
    if (pattern.test(text)) return category;
  }
  return 'unknown';
}

/** The message as one detail line, or the fallback when it is empty, too long or an unprinted object. */
export function formatFailureDetail(message: string, fallback: string): string {
  const text = message.replace(/\s+/gu, ' ').trim();
  if (text === '' || text.length > kMaxDetailLength || text.toLowerCase() === '[object object]') {
    return fallback;
  }
  return text;
}

export function failureActionLabel(action: FailureAction | null): string | null {
  switch (action) {
    case 'retry':
      return '重试';
    case 'login':
      return '重新登录';
    case 'recapture':
      return '重新截图';
    default:
      return null;
  }
}

export function makeFailure(
  kind: FailureCategory,
  title: string,
  detail: string,
  action: FailureAction | null,
  tone: FailureTone = 'danger',
): Failure {
  return { kind, title, detail, action, actionLabel: failureActionLabel(action), tone };
}

/** One row of a context's table; `fallback` set means the detail is the message, else that text. */
interface FailureText {
  title: string;
  detail?: string;
  fallback?: string;
  action: FailureAction | null;
  tone?: FailureTone;
}

function fromTable(
  table: Record<FailureCategory, FailureText>,
  category: FailureCategory,
  message: string,
): Failure {
  const row = table[category];
  const detail =
    row.fallback !== undefined ? formatFailureDetail(message, row.fallback) : (row.detail ?? '');
  return makeFailure(category, row.title, detail, row.action, row.tone);
}

const kAiTexts: Record<FailureCategory, FailureText> = {
  network: {
    title: '网络连接不可用',
    detail: '检查网络后重试，当前问题已经保留。',
    action: 'retry',
  },
  timeout: {
    title: '回答超时',
    detail: '模型本次未能及时返回，当前问题已经保留。',
    action: 'retry',
  },
  authentication: { title: '登录已失效', detail: '重新登录后会回到这张截图。', action: 'login' },
  quota: {
    title: 'AI 额度不足',
    detail: '当前账号暂无可用额度，请在 Kivo 中检查套餐或额度。',
    action: null,
  },
  rateLimit: { title: '请求太频繁', detail: '稍等片刻再试，当前问题已经保留。', action: 'retry' },
  service: {
    title: 'AI 服务暂时不可用',
    detail: '服务正在忙或配置异常，请稍后重试。',
    action: 'retry',
  },
  permission: {
    title: '当前账号无法使用 AI',
    fallback: '请检查账号权限或套餐状态。',
    action: null,
  },
  content: { title: '截图内容无法处理', detail: '换一个截图区域后再试。', action: 'recapture' },
  tooLarge: {
    title: '截图或问题内容过多',
    detail: '缩小截图范围或精简问题后再试。',
    action: 'recapture',
  },
  invalidImage: { title: '截图无法读取', detail: '重新截取一个区域后再试。', action: 'recapture' },
  empty: {
    title: '没有收到回答',
    detail: '模型没有返回有效内容，可以直接重试。',
    action: 'retry',
    tone: 'neutral',
  },
  update: { title: '需要更新 Kivo Rulo', detail: '更新到最新版本后再使用 AI。', action: null },
  cancelled: {
    title: '已停止回答',
    detail: '问题仍保留在输入框中。',
    action: null,
    tone: 'neutral',
  },
  request: { title: '这次请求无法完成', fallback: '检查问题或截图后重试。', action: 'retry' },
  unknown: { title: '回答失败', fallback: '请稍后重试。', action: 'retry' },
};

const kOcrTexts: Record<FailureCategory, FailureText> = {
  network: { title: '网络连接不可用', detail: '检查网络后重新提取。', action: 'retry' },
  timeout: { title: '文字提取超时', detail: '本次处理时间过长，请再试一次。', action: 'retry' },
  authentication: { title: '登录已失效', detail: '重新登录后会回到这张截图。', action: 'login' },
  quota: {
    title: 'OCR 额度不足',
    detail: '当前账号暂无可用额度，请在 Kivo 中检查套餐或额度。',
    action: null,
  },
  rateLimit: { title: '请求太频繁', detail: '稍等片刻后再提取。', action: 'retry' },
  service: { title: 'OCR 服务暂时不可用', detail: '服务正在忙，请稍后重试。', action: 'retry' },
  permission: {
    title: '当前账号无法使用 OCR',
    fallback: '请检查账号权限或套餐状态。',
    action: null,
  },
  content: { title: '截图内容无法处理', detail: '换一个截图区域后再试。', action: 'recapture' },
  tooLarge: { title: '截图范围过大', detail: '缩小截图范围后再提取。', action: 'recapture' },
  invalidImage: { title: '截图无法读取', detail: '重新截取一个区域后再试。', action: 'recapture' },
  empty: {
    title: '没有识别到文字',
    detail: '换一个更清晰、范围更集中的截图再试。',
    action: 'recapture',
    tone: 'neutral',
  },
  update: { title: '需要更新 Kivo Rulo', detail: '更新到最新版本后再使用 OCR。', action: null },
  cancelled: { title: '已停止提取', detail: '可以随时重新提取。', action: null, tone: 'neutral' },
  request: { title: '文字提取失败', fallback: '检查截图后再试。', action: 'retry' },
  unknown: { title: '文字提取失败', fallback: '请稍后重试。', action: 'retry' },
};

export function aiFailure(category: FailureCategory, message: string): Failure {
  return fromTable(kAiTexts, category, message);
}

export function ocrFailure(category: FailureCategory, message: string): Failure {
  return fromTable(kOcrTexts, category, message);
}

/** The knowledge list is optional: most of its failures are quiet and offer a reload. */
export function knowledgeFailure(category: FailureCategory, message: string): Failure {
  if (category === 'authentication') {
    return makeFailure(category, '登录已失效', '重新登录后可继续选择知识库。', 'login');
  }
  if (category === 'permission' || category === 'quota') {
    return makeFailure(
      category,
      '知识库暂不可用',
      formatFailureDetail(message, '请检查云知识库权限或套餐状态。'),
      null,
    );
  }
  return makeFailure(
    category,
    '知识库未加载',
    'AI 仍可直接使用；网络恢复后可重试加载。',
    'retry',
    'neutral',
  );
}

/** The whole road from a failure value to the notice of its context. */
export function failureFor(error: unknown, context: FailureContext): Failure {
  const { kind, message } = normalizeError(error);
  const category = classifyFailure(kind, message, context);
  switch (context) {
    case 'ai':
      return aiFailure(category, message);
    case 'ocr':
      return ocrFailure(category, message);
    case 'knowledge':
      return knowledgeFailure(category, message);
    default:
      return makeFailure('request', '复制失败', '系统剪贴板暂时不可用，请再试一次。', null);
  }
}
