import { describe, expect, it, vi } from 'vitest';
import { commitOutcome, createEditableText, editorKey, inputMaxLength, type EditableTextProps } from './editable_text.svelte';

const base = (over: Partial<EditableTextProps> = {}): EditableTextProps => ({ value: 'Lab', onUpdate: () => {}, ...over });
const tooLong = (t: string) => (t.length > 5 ? 'Too long' : null);

describe('committing', () => {
  it.each([
    ['unchanged text closes', base(), 'Lab', { kind: 'close' }],
    ['changed text is trimmed and passed on', base(), '  Vault ', { kind: 'update', text: 'Vault' }],
    ['text equal once trimmed closes', base(), ' Lab ', { kind: 'close' }],
    ['empty text closes without update', base(), '   ', { kind: 'close' }],
    ['empty text is passed on when allowed', base({ allowEmpty: true }), '  ', { kind: 'update', text: '' }],
    ['unchanged empty text closes even when allowed', base({ value: '', allowEmpty: true }), '', { kind: 'close' }],
    ['a validate message keeps it open', base({ validate: tooLong }), 'Vault room', { kind: 'invalid', message: 'Too long' }],
    ['validate sees the normalised text', base({ validate: tooLong }), '  Vault   ', { kind: 'update', text: 'Vault' }],
    ['validate is asked before the empty rule', base({ validate: (t) => (t ? null : 'Required') }), ' ', { kind: 'invalid', message: 'Required' }],
    ['its own normalisation', base({ normalize: (t) => t.toUpperCase() }), 'vault', { kind: 'update', text: 'VAULT' }],
    ['a normalisation that keeps blanks', base({ normalize: (t) => t }), ' Lab', { kind: 'update', text: ' Lab' }]
  ])('%s', (_name, props, draft, expected) => {
    expect(commitOutcome(props, draft)).toEqual(expected);
  });

  it.each([
    [undefined, 24, 24],
    [undefined, 40, 40],
    [tooLong, 24, undefined]
  ])('without validate the field holds maxLength characters (validate %s, max %s)', (validate, max, expected) => {
    expect(inputMaxLength(validate, max)).toBe(expected);
  });
});

describe('keys in the field', () => {
  it.each([
    [{ key: 'Enter' }, 'commit'],
    [{ key: 'Enter', isComposing: true }, null],
    [{ key: 'Enter', keyCode: 229 }, null],
    [{ key: 'Escape' }, 'cancel'],
    [{ key: 'Escape', isComposing: true }, 'cancel'],
    [{ key: 'a' }, null],
    [{ key: 'Tab' }, null]
  ])('%o → %s', (event, expected) => {
    expect(editorKey(event)).toBe(expected);
  });
});

describe('the editor', () => {
  const make = (over: Partial<EditableTextProps> = {}) => {
    const onUpdate = vi.fn();
    const props = base({ onUpdate, ...over });
    return { editor: createEditableText(() => props), onUpdate, props };
  };

  it('starts with the current value unless disabled', () => {
    const { editor, props } = make({ disabled: true });
    expect(editor.start()).toBe(false);
    expect(editor.state.editing).toBe(false);
    props.disabled = false;
    props.value = 'Vault';
    expect(editor.start()).toBe(true);
    expect(editor.state).toMatchObject({ editing: true, draft: 'Vault' });
  });

  it('cancel drops the draft, and leaving the field afterwards commits nothing', () => {
    const { editor, onUpdate } = make();
    editor.start();
    editor.input('Vault');
    editor.cancel();
    expect(editor.commit()).toBeNull();
    expect(onUpdate).not.toHaveBeenCalled();
    editor.start();
    expect(editor.state.draft).toBe('Lab');
  });

  it('a refused text stays in the editor with its message until it is fixed', () => {
    const { editor, onUpdate } = make({ validate: tooLong });
    editor.start();
    editor.input('Vault room');
    expect(editor.commit()?.kind).toBe('invalid');
    expect(editor.state).toMatchObject({ editing: true, message: 'Too long' });
    editor.input('Vault');
    expect(editor.state.message).toBe('');
    expect(editor.commit()?.kind).toBe('update');
    expect(editor.state.editing).toBe(false);
    expect(onUpdate).toHaveBeenCalledExactlyOnceWith('Vault');
  });

  it('commits once: the blur that follows an Enter does nothing', () => {
    const { editor, onUpdate } = make();
    editor.start();
    editor.input('Vault');
    editor.commit();
    editor.commit();
    expect(onUpdate).toHaveBeenCalledTimes(1);
  });
});
