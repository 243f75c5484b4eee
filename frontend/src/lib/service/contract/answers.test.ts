import { describe, expect, it } from 'vitest';
import { commandAnswers } from '../backend_fixture';
import { readExperienceRecord, readSaveAnswer } from '../editor_payloads';
import type { AccountsPage, ExperienceRecord, LocalExperienceSummary, ManagedAccount } from './answers';
import { readAccountsPage, readManagedAccount } from './readers';

// Each record answer, as the back end wrote it, through the one reader the page reads it with.
const answers = await commandAnswers();

describe('the answer readers take what the back end answers', () => {
  it.each([
    ['create_experience', (a: unknown): ExperienceRecord => readExperienceRecord(a)],
    ['load_local_experience', (a: unknown): ExperienceRecord => readExperienceRecord(a, 'load_local_experience')],
    ['save_experience', (a: unknown): LocalExperienceSummary => readSaveAnswer(a)],
    ['create_account', (a: unknown): ManagedAccount => readManagedAccount(a)],
    ['list_accounts', (a: unknown): AccountsPage => readAccountsPage(a)]
  ])('%s', (command, read) => {
    const answer = answers[command];
    expect(answer, `${command} is missing from the fixture`).toBeDefined();
    // The reader hands on the record whole, as written.
    expect(read(answer)).toEqual(answer);
  });

  it('reads the saved record under the hash the save answered', () => {
    const saved = readSaveAnswer(answers.save_experience);
    const loaded = readExperienceRecord(answers.load_local_experience, 'load_local_experience');
    expect(loaded.sync.content_hash).toBe(saved.sync.content_hash);
    expect(loaded.content.name).toBe('Vault II');
    expect(answers.save_experience_view).toBeNull();
  });

  it.each([
    ['an unknown role', { ...answers.create_account, role: 'guest' }, /unknown role "guest"/],
    ['a time as text', { ...answers.create_account, created_at: '2023-11-14' }, /created_at/],
    ['a missing email', { ...answers.create_account, email: undefined }, /"email" is not a string/]
  ])('refuses an account with %s', (_, account, error) => {
    expect(() => readManagedAccount(account)).toThrow(error);
    expect(() => readAccountsPage({ ...answers.list_accounts, accounts: [account] })).toThrow(error);
  });
});
